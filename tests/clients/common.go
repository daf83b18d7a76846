// SPDX-License-Identifier: MIT
// Built with each Go program on github.com/miekg/pkcs11 (front-go.go,
// front-go-restart.go): one "ok - " or "not ok - " line a result, the error
// codes by name, and the digests, searches and reads they share, checked
// against crypto/sha1, crypto/md5 and the committed certificate.
package main

import (
	"bytes"
	"errors"
	"fmt"
	"hash"
	"os"
	"runtime"
	"strings"

	"github.com/miekg/pkcs11"
)

const (
	pin = "tumbleaf"
	// CKS_RO_PUBLIC_SESSION and CKS_RO_USER_FUNCTIONS, which the package does not name.
	roPublicSession = 0
	roUserFunctions = 1
)

// The RSA private key object's CKA_MODULUS.
var modulus = []byte{0x11, 0x12, 0x13, 0x14, 0x15, 0x16}

var failures = 0

func report(ok bool, name string, detail string) {
	if ok {
		fmt.Println("ok -", name)
		return
	}
	failures++
	fmt.Println("not ok -", name)
	if detail != "" {
		fmt.Println("#  ", detail)
	}
}

// finish ends the program with status 1 if a result failed.
func finish() {
	if failures > 0 {
		os.Exit(1)
	}
}

// initialize loads the library and initializes it, as the package does, with
// CKF_OS_LOCKING_OK; the program ends if either fails.
func initialize(library string) *pkcs11.Ctx {
	p := pkcs11.New(library)
	if p == nil {
		fmt.Fprintln(os.Stderr, "cannot load", library)
		os.Exit(1)
	}
	if err := p.Initialize(); err != nil {
		fmt.Fprintln(os.Stderr, "C_Initialize with CKF_OS_LOCKING_OK:", code(err))
		os.Exit(1)
	}
	return p
}

// code names the PKCS #11 code in err, which may be wrapped.
func code(err error) string {
	var e pkcs11.Error
	if errors.As(err, &e) {
		// "pkcs11: 0xE2: CKR_TOKEN_WRITE_PROTECTED"
		text := e.Error()
		return text[strings.LastIndex(text, " ")+1:]
	}
	if err != nil {
		return err.Error()
	}
	return "CKR_OK"
}

// text is err's message, empty for nil.
func text(err error) string {
	if err == nil {
		return ""
	}
	return err.Error()
}

// digest runs one digest in `parts` parts, yielding between the calls so that
// the other goroutines' calls come in between. It answers nil, the first
// refused call (its pkcs11.Error wrapped with the function's name) or the
// difference from `want`'s digest.
func digest(p *pkcs11.Ctx, s pkcs11.SessionHandle, mech uint, want hash.Hash, data []byte, parts int) error {
	want.Write(data)
	expected := want.Sum(nil)
	if err := p.DigestInit(s, []*pkcs11.Mechanism{pkcs11.NewMechanism(mech, nil)}); err != nil {
		return fmt.Errorf("C_DigestInit: %w", err)
	}
	runtime.Gosched()
	var got []byte
	var err error
	if parts == 1 {
		got, err = p.Digest(s, data)
	} else {
		step := len(data)/parts + 1
		for i := 0; i < len(data); i += step {
			if err := p.DigestUpdate(s, data[i:min(i+step, len(data))]); err != nil {
				return fmt.Errorf("C_DigestUpdate: %w", err)
			}
			runtime.Gosched()
		}
		got, err = p.DigestFinal(s)
	}
	if err != nil {
		return fmt.Errorf("C_Digest: %w", err)
	}
	if !bytes.Equal(got, expected) {
		return fmt.Errorf("%d bytes in %d parts: expected %x, got %x", len(data), parts, expected, got)
	}
	return nil
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}

// find answers the handles of the objects of class `class`, searched in
// session s with a yield between the search's calls.
func find(p *pkcs11.Ctx, s pkcs11.SessionHandle, class uint) ([]pkcs11.ObjectHandle, error) {
	if err := p.FindObjectsInit(s, []*pkcs11.Attribute{pkcs11.NewAttribute(pkcs11.CKA_CLASS, class)}); err != nil {
		return nil, err
	}
	runtime.Gosched()
	found, _, err := p.FindObjects(s, 10)
	runtime.Gosched()
	if e := p.FindObjectsFinal(s); err == nil {
		err = e
	}
	return found, err
}

// value reads one attribute of the one object of class `class`.
func value(p *pkcs11.Ctx, s pkcs11.SessionHandle, class uint, attribute uint) ([]byte, error) {
	found, err := find(p, s, class)
	if err != nil {
		return nil, err
	}
	if len(found) != 1 {
		return nil, fmt.Errorf("%d objects of class %d", len(found), class)
	}
	a, err := p.GetAttributeValue(s, found[0], []*pkcs11.Attribute{pkcs11.NewAttribute(attribute, nil)})
	if err != nil {
		return nil, err
	}
	return a[0].Value, nil
}
