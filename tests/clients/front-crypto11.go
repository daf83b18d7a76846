// SPDX-License-Identifier: MIT
// Go's github.com/ThalesIgnite/crypto11 against the front, with
// VELMORVAULT_RW_SESSIONS=accept: crypto11 opens read/write sessions only.
// It logs in, finds the certificate (against the committed file) and reads
// random bytes (printed for the shell to compare with the C library's rand()).
// crypto11 has no digest interface: the digests go through
// github.com/miekg/pkcs11, the layer under it, in a read/write session, before
// crypto11 initialises the library (against crypto/sha1 and crypto/md5).
// Prints one "ok - " or "not ok - " line a result, and "random HEX".
// Usage: front-crypto11 FRONT CERTIFICATE.der
package main

import (
	"bytes"
	"crypto/md5"
	"crypto/sha1"
	"encoding/hex"
	"fmt"
	"hash"
	"io"
	"os"

	"github.com/ThalesIgnite/crypto11"
	"github.com/miekg/pkcs11"
)

func report(ok bool, name string, detail interface{}) {
	if ok {
		fmt.Println("ok -", name)
		return
	}
	fmt.Println("not ok -", name)
	fmt.Println("#  ", detail)
}

func digests(front string) {
	p := pkcs11.New(front)
	if p == nil {
		report(false, "miekg/pkcs11 loads the front", front)
		return
	}
	defer p.Destroy()
	if err := p.Initialize(); err != nil {
		report(false, "C_Initialize", err)
		return
	}
	defer p.Finalize()
	s, err := p.OpenSession(0, pkcs11.CKF_SERIAL_SESSION|pkcs11.CKF_RW_SESSION)
	report(err == nil, "C_OpenSession with CKF_RW_SESSION", err)
	if err != nil {
		return
	}
	defer p.CloseSession(s)
	info, err := p.GetSessionInfo(s)
	// CKS_RW_PUBLIC_SESSION is 2.
	report(err == nil && info.State == 2 && info.Flags&pkcs11.CKF_RW_SESSION != 0,
		"the session is a read/write public session", fmt.Sprint(info, err))
	data := bytes.Repeat([]byte("VelmorVault"), 100000)
	for _, c := range []struct {
		name string
		mech uint
		want hash.Hash
	}{{"SHA-1", pkcs11.CKM_SHA_1, sha1.New()}, {"MD5", pkcs11.CKM_MD5, md5.New()}} {
		c.want.Write(data)
		err := p.DigestInit(s, []*pkcs11.Mechanism{pkcs11.NewMechanism(c.mech, nil)})
		var got []byte
		if err == nil {
			got, err = p.Digest(s, data)
		}
		report(err == nil && bytes.Equal(got, c.want.Sum(nil)),
			c.name+" of 1.1 MB in the read/write session equals crypto/"+c.name, fmt.Sprintf("%x %v", got, err))
	}
}

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: front-crypto11 path/to/libvelmorvault-mt.so certificate.der")
		os.Exit(2)
	}
	front := os.Args[1]
	committed, err := os.ReadFile(os.Args[2])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	digests(front)

	ctx, err := crypto11.Configure(&crypto11.Config{Path: front, TokenLabel: "VelmorVault", Pin: "tumbleaf"})
	report(err == nil, "crypto11.Configure opens the token and logs in", err)
	if err != nil {
		return
	}
	defer ctx.Close()
	cert, err := ctx.FindCertificate([]byte{1, 2, 3, 4, 5, 6, 7, 8, 9}, nil, nil)
	report(err == nil && cert != nil && bytes.Equal(cert.Raw, committed),
		"FindCertificate by CKA_ID: the committed certificate", err)
	reader, err := ctx.NewRandomReader()
	random := make([]byte, 32)
	if err == nil {
		_, err = io.ReadFull(reader, random)
	}
	report(err == nil, "NewRandomReader reads 32 bytes", err)
	fmt.Println("random", hex.EncodeToString(random))
}
