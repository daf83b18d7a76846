// SPDX-License-Identifier: MIT
// Go's github.com/miekg/pkcs11 against the front: eight goroutines, each in a
// session of its own and all at once, digest with SHA-1 and MD5 in one part and
// in several (against crypto/sha1 and crypto/md5) and search for and read the
// certificate (against the committed file), so every session's digest and
// search run between the other sessions' calls. Then one login shows in every
// session, and a read-write session is refused.
// Prints one "ok - " or "not ok - " line a result (common.go); front-go.sh
// counts them. Usage: front-go FRONT CERTIFICATE.der
package main

import (
	"bytes"
	"crypto/md5"
	"crypto/sha1"
	"fmt"
	"math/rand"
	"os"
	"sync"

	"github.com/miekg/pkcs11"
)

const (
	goroutines = 8
	rounds     = 40
)

// worker is one goroutine's session and what it saw go wrong, the first fault
// of each kind.
type worker struct {
	session         pkcs11.SessionHandle
	sha1, md5, cert string
}

func (w *worker) run(p *pkcs11.Ctx, id int, cert []byte, start <-chan struct{}) {
	<-start
	// Each goroutine its own data, the same on every run.
	random := rand.New(rand.NewSource(int64(id)))
	for round := 0; round < rounds; round++ {
		data := make([]byte, random.Intn(3000))
		random.Read(data)
		parts := 1 + round%4
		if w.sha1 == "" {
			w.sha1 = text(digest(p, w.session, pkcs11.CKM_SHA_1, sha1.New(), data, parts))
		}
		if w.md5 == "" {
			w.md5 = text(digest(p, w.session, pkcs11.CKM_MD5, md5.New(), data, parts))
		}
		if w.cert == "" {
			got, err := value(p, w.session, pkcs11.CKO_CERTIFICATE, pkcs11.CKA_VALUE)
			if err != nil {
				w.cert = code(err)
			} else if !bytes.Equal(got, cert) {
				w.cert = fmt.Sprintf("%d bytes unlike the committed file's %d", len(got), len(cert))
			}
		}
	}
}

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: front-go path/to/libvelmorvault-mt.so certificate.der")
		os.Exit(2)
	}
	cert, err := os.ReadFile(os.Args[2])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	p := initialize(os.Args[1])
	defer p.Destroy()
	slots, err := p.GetSlotList(true)
	report(err == nil && len(slots) == 1 && slots[0] == 0, "C_GetSlotList: the one slot, 0", fmt.Sprint(slots, " ", code(err)))
	if len(slots) == 0 {
		os.Exit(1)
	}
	slot := slots[0]

	workers := make([]worker, goroutines)
	handles := map[pkcs11.SessionHandle]bool{}
	opened := 0
	for i := range workers {
		s, err := p.OpenSession(slot, pkcs11.CKF_SERIAL_SESSION)
		if err != nil {
			report(false, fmt.Sprintf("session %d of %d opens", i+1, goroutines), code(err))
			continue
		}
		workers[i].session = s
		handles[s] = true
		opened++
	}
	report(opened == goroutines && len(handles) == goroutines,
		fmt.Sprintf("%d read-only sessions open at once, each with a handle of its own", goroutines),
		fmt.Sprintf("%d opened, %d handles", opened, len(handles)))
	if opened != goroutines {
		os.Exit(1)
	}
	info, err := p.GetTokenInfo(slot)
	report(err == nil && info.SessionCount == goroutines, fmt.Sprintf("C_GetTokenInfo counts %d sessions", goroutines),
		fmt.Sprint(info.SessionCount, " ", code(err)))

	start := make(chan struct{})
	var done sync.WaitGroup
	for i := range workers {
		done.Add(1)
		go func(i int) {
			defer done.Done()
			workers[i].run(p, i, cert, start)
		}(i)
	}
	close(start)
	done.Wait()
	for i, w := range workers {
		name := fmt.Sprintf("goroutine %d: %d rounds", i+1, rounds)
		report(w.sha1 == "", name+" of SHA-1 in 1 to 4 parts equal crypto/sha1", w.sha1)
		report(w.md5 == "", name+" of MD5 in 1 to 4 parts equal crypto/md5", w.md5)
		report(w.cert == "", name+" of the certificate search and read equal the committed file", w.cert)
	}

	// One login for the token: every session is then the user's, and the
	// private key shows in all of them.
	err = p.Login(workers[0].session, pkcs11.CKU_USER, pin)
	report(err == nil, "C_Login in the first session", code(err))
	users := 0
	for _, w := range workers {
		if si, err := p.GetSessionInfo(w.session); err == nil && si.State == roUserFunctions {
			users++
		}
	}
	report(users == goroutines, "after one login every session is CKS_RO_USER_FUNCTIONS",
		fmt.Sprintf("%d of %d", users, goroutines))
	got, err := value(p, workers[goroutines-1].session, pkcs11.CKO_PRIVATE_KEY, pkcs11.CKA_MODULUS)
	report(err == nil && bytes.Equal(got, modulus), "the last session finds the private key and reads its modulus",
		fmt.Sprintf("%x %s", got, code(err)))
	err = p.Logout(workers[goroutines-1].session)
	report(err == nil, "C_Logout in the last session", code(err))
	found, err := find(p, workers[0].session, pkcs11.CKO_PRIVATE_KEY)
	report(err == nil && len(found) == 0, "after the logout the first session finds no private key",
		fmt.Sprint(found, " ", code(err)))

	// What crypto11 asks for first, and the token refuses.
	_, err = p.OpenSession(slot, pkcs11.CKF_SERIAL_SESSION|pkcs11.CKF_RW_SESSION)
	report(code(err) == "CKR_TOKEN_WRITE_PROTECTED", "a read-write session: CKR_TOKEN_WRITE_PROTECTED", code(err))

	closed := 0
	for _, w := range workers {
		if p.CloseSession(w.session) == nil {
			closed++
		}
	}
	report(closed == goroutines, "every session closes", fmt.Sprintf("%d of %d", closed, goroutines))
	err = p.Finalize()
	report(err == nil, "C_Finalize", code(err))
	finish()
}
