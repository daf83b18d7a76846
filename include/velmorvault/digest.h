/* SPDX-License-Identifier: MIT */
/*
 * The VelmorVault digest primitives: MD5 (RFC 1321) and SHA-1 (FIPS 180-1).
 *
 * Both are exported from libvelmorvault.so beside the PKCS #11 functions.
 * A context is plain memory that owns nothing: a byte-for-byte copy taken
 * between two calls continues exactly like the original, which is what lets
 * the token save a digest in progress and resume it later.
 *
 * Calls come in the order Init, any number of Update, Final; after Final a
 * context is usable again only after another Init. Update only reads `data`;
 * a `len` of 0 reads nothing and changes nothing.
 *
 * Chaining words are held in host byte order. `bitcount` is the number of
 * message bits taken in so far, modulo 2^64, low word first; the pending
 * bytes are block[0 .. (bitcount[0] / 8) % 64 - 1].
 *
 * The operations keep nothing but the context: operations on different
 * contexts may run at the same time, from different threads. One context is
 * one caller's at a time.
 */
#ifndef VELMORVAULT_DIGEST_H
#define VELMORVAULT_DIGEST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 88 bytes: chain A..D, bitcount (low, high), block buffer. */
typedef struct md5ctx {
    uint32_t chain[4];
    uint32_t bitcount[2];
    unsigned char block[64];
} md5ctx;

/* 92 bytes: chain H0..H4, bitcount (low, high), block buffer. */
typedef struct sha1ctx {
    uint32_t chain[5];
    uint32_t bitcount[2];
    unsigned char block[64];
} sha1ctx;

/* Sets chain to the RFC 1321 initial values and bitcount to 0; block is left untouched. */
void MD5Init(md5ctx* context);
/* Takes in the len bytes at data. */
void MD5Update(md5ctx* context, const unsigned char* data, uint32_t len);
/* Writes the 16-byte digest (never null), A first, each word least significant byte first. */
void MD5Final(unsigned char* digest, md5ctx* context);

/* Sets chain to the FIPS 180-1 initial values and bitcount to 0; block is left untouched. */
void SHA1Init(sha1ctx* context);
/* Takes in the len bytes at data; whole blocks are compressed straight from data. */
void SHA1Update(sha1ctx* context, const unsigned char* data, uint32_t len);
/* Pads and finishes; writes the 20-byte digest, H0 first, most significant byte first,
 * unless digest is null. Either way chain then holds H0..H4 of the message. */
void SHA1Final(unsigned char* digest, sha1ctx* context);

#ifdef __cplusplus
}
#endif

#endif
