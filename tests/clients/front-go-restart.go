// SPDX-License-Identifier: MIT
// Go's github.com/miekg/pkcs11 on the front through a device restart, which
// the schedule in VELMORVAULT_FAULTS (C_DigestUpdate=@5 restart, set by
// front-go-restart.sh) makes: after one login, goroutines digest in sessions
// of their own until one digest update answers CKR_DEVICE_ERROR; every
// session is gone then, so each goroutine's calls on its old session are
// refused. Only when every goroutine has seen that does any session open
// again (new sessions take the old handles, and a stale handle would name
// another goroutine's session); then one login serves them all again and
// their digests still equal crypto/sha1's and crypto/md5's. Without the
// restart the program fails.
// Prints one "ok - " or "not ok - " line a result (common.go) and exits 1 if
// one failed. Usage: front-go-restart FRONT
package main

import (
	"crypto/md5"
	"crypto/sha1"
	"errors"
	"fmt"
	"hash"
	"math/rand"
	"os"
	"sort"
	"strings"
	"sync"

	"github.com/miekg/pkcs11"
)

const (
	goroutines = 4
	rounds     = 20
)

// run is what one goroutine saw of its digests in one session.
type run struct {
	digests int    // digests equal to the Go package's
	wrong   string // the first that was not
	fault   error  // the first refused call, which ends the run
	next    string // the code of the call after the fault, on the same session
}

// digests runs `rounds` digests in session s, SHA-1 and MD5 in turn, each in
// two to four parts, until a call is refused.
func digests(p *pkcs11.Ctx, s pkcs11.SessionHandle, random *rand.Rand) (r run) {
	for round := 0; round < rounds; round++ {
		data := make([]byte, 1+random.Intn(3000))
		random.Read(data)
		mech, want := uint(pkcs11.CKM_SHA_1), hash.Hash(sha1.New())
		if round%2 == 1 {
			mech, want = pkcs11.CKM_MD5, md5.New()
		}
		err := digest(p, s, mech, want, data, 2+round%3)
		var e pkcs11.Error
		switch {
		case err == nil:
			r.digests++
		case errors.As(err, &e):
			r.fault = err
			// An application's retry of the update, on the session it had.
			r.next = code(p.DigestUpdate(s, data))
			return r
		case r.wrong == "":
			r.wrong = err.Error()
		}
	}
	return r
}

// everyone runs digests in each session at once, goroutine i in sessions[i].
func everyone(p *pkcs11.Ctx, sessions []pkcs11.SessionHandle, seed int64) []run {
	runs := make([]run, len(sessions))
	start := make(chan struct{})
	var done sync.WaitGroup
	for i := range sessions {
		done.Add(1)
		go func(i int) {
			defer done.Done()
			<-start
			runs[i] = digests(p, sessions[i], rand.New(rand.NewSource(seed+int64(i))))
		}(i)
	}
	close(start)
	done.Wait()
	return runs
}

// openAll opens one read-only session for each goroutine.
func openAll(p *pkcs11.Ctx, slot uint, when string) []pkcs11.SessionHandle {
	var sessions []pkcs11.SessionHandle
	for i := 0; i < goroutines; i++ {
		s, err := p.OpenSession(slot, pkcs11.CKF_SERIAL_SESSION)
		if err != nil {
			report(false, fmt.Sprintf("%s: session %d of %d opens", when, i+1, goroutines), code(err))
			finish()
		}
		sessions = append(sessions, s)
	}
	return sessions
}

func state(p *pkcs11.Ctx, s pkcs11.SessionHandle) string {
	info, err := p.GetSessionInfo(s)
	if err != nil {
		return code(err)
	}
	return fmt.Sprint("state ", info.State)
}

func sorted(handles []pkcs11.SessionHandle) string {
	h := append([]pkcs11.SessionHandle(nil), handles...)
	sort.Slice(h, func(i, j int) bool { return h[i] < h[j] })
	return fmt.Sprint(h)
}

func closed(c string) bool {
	return c == "CKR_SESSION_HANDLE_INVALID" || c == "CKR_SESSION_CLOSED"
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: front-go-restart path/to/libvelmorvault-mt.so")
		os.Exit(2)
	}
	p := initialize(os.Args[1])
	defer p.Destroy()
	const slot = 0

	before := openAll(p, slot, "before the restart")
	err := p.Login(before[0], pkcs11.CKU_USER, pin)
	report(err == nil, "C_Login before the restart", code(err))

	runs := everyone(p, before, 0)
	restarts, refused, retried := 0, 0, 0
	for i, r := range runs {
		name := fmt.Sprintf("before the restart, goroutine %d: %d digests equal crypto/sha1's and crypto/md5's", i+1, r.digests)
		report(r.wrong == "", name, r.wrong)
		switch {
		case r.fault == nil:
		case code(r.fault) == "CKR_DEVICE_ERROR" && strings.HasPrefix(r.fault.Error(), "C_DigestUpdate: "):
			restarts++
		case closed(code(r.fault)):
			refused++
		}
		if closed(r.next) {
			retried++
		}
		if r.fault != nil {
			fmt.Printf("# goroutine %d: %v, then %s\n", i+1, r.fault, r.next)
		}
	}
	report(restarts == 1, "one goroutine's C_DigestUpdate answers CKR_DEVICE_ERROR: the restart",
		fmt.Sprint(restarts, " did"))
	report(refused == goroutines-1,
		"every other goroutine's next call on its session is refused as a closed session's",
		fmt.Sprintf("%d of %d", refused, goroutines-1))
	report(retried == goroutines, "after that, each goroutine's retry on its old session is refused too",
		fmt.Sprintf("%d of %d", retried, goroutines))
	st := state(p, before[0])
	report(closed(st), "C_GetSessionInfo on an old handle: a closed session's answer", st)
	info, err := p.GetTokenInfo(slot)
	report(err == nil && info.SessionCount == 0, "C_GetTokenInfo counts no session",
		fmt.Sprint(info.SessionCount, " ", code(err)))
	slots, err := p.GetSlotList(true)
	report(err == nil && len(slots) == 1 && slots[0] == slot, "the token is still present: C_GetSlotList(CK_TRUE) lists slot 0",
		fmt.Sprint(slots, " ", code(err)))

	after := openAll(p, slot, "after the restart")
	report(sorted(after) == sorted(before), "the new sessions have the old sessions' handles",
		sorted(before)+" then "+sorted(after))
	st = state(p, after[0])
	report(st == fmt.Sprint("state ", roPublicSession), "the login is gone: a new session is CKS_RO_PUBLIC_SESSION", st)
	err = p.Login(after[0], pkcs11.CKU_USER, pin)
	report(err == nil, "C_Login again", code(err))
	users := 0
	for _, s := range after {
		if state(p, s) == fmt.Sprint("state ", roUserFunctions) {
			users++
		}
	}
	report(users == goroutines, "after the new login every new session is CKS_RO_USER_FUNCTIONS",
		fmt.Sprintf("%d of %d", users, goroutines))

	for i, r := range everyone(p, after, goroutines) {
		name := fmt.Sprintf("after the restart, goroutine %d: %d digests, all equal crypto/sha1's and crypto/md5's", i+1, rounds)
		report(r.fault == nil && r.digests == rounds, name, fmt.Sprint(r.digests, " ", r.wrong, " ", r.fault))
	}
	got, err := value(p, after[goroutines-1], pkcs11.CKO_PRIVATE_KEY, pkcs11.CKA_MODULUS)
	report(err == nil && string(got) == string(modulus), "the last new session reads the private key's modulus",
		fmt.Sprintf("%x %s", got, code(err)))
	for _, s := range after {
		if err := p.CloseSession(s); err != nil {
			report(false, "every new session closes", code(err))
		}
	}
	err = p.Finalize()
	report(err == nil, "C_Finalize", code(err))
	finish()
}
