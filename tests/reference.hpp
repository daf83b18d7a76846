// SPDX-License-Identifier: MIT
// An MD5 and a SHA-1 that the module did not compute, for the tests that check
// it against one: OpenSSL's where the build found it, on Windows the system's
// own (CNG), which Debian's MinGW has where it has no OpenSSL.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#undef CreateMutex  // a member of CK_C_INITIALIZE_ARGS, not the Windows function
#include <bcrypt.h>
#define VELMORVAULT_HAVE_REFERENCE 1
#elif defined(VELMORVAULT_HAVE_OPENSSL)
#include <openssl/evp.h>
#define VELMORVAULT_HAVE_REFERENCE 1
#endif

#ifdef VELMORVAULT_HAVE_REFERENCE

#include <cstddef>
#include <vector>

namespace vv {

enum class Reference { md5, sha1 };

// The digest of the `n` bytes at `data`; empty if the reference failed.
inline std::vector<unsigned char> referenceDigest(Reference which, const void* data, std::size_t n)
{
    std::vector<unsigned char> out(which == Reference::md5 ? 16 : 20);
#ifdef _WIN32
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(
            &alg, which == Reference::md5 ? BCRYPT_MD5_ALGORITHM : BCRYPT_SHA1_ALGORITHM, nullptr, 0)))
        return {};
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
    // In pieces of at most 1 MiB: Wine's SHA-1 gets a single piece of 1 GiB
    // wrong (MD5 does not), and CNG's length is a ULONG anyway.
    auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
    for (std::size_t left = n; ok && left > 0;) {
        const ULONG piece = left > 0x100000 ? 0x100000 : static_cast<ULONG>(left);
        ok = BCRYPT_SUCCESS(BCryptHashData(hash, p, piece, 0));
        p += piece;
        left -= piece;
    }
    ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0));
    if (hash != nullptr)
        BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(alg, 0);
#else
    unsigned int len = 0;
    const bool ok = EVP_Digest(data, n, out.data(), &len, which == Reference::md5 ? EVP_md5() : EVP_sha1(), nullptr) == 1 &&
                    len == out.size();
#endif
    return ok ? out : std::vector<unsigned char>{};
}

}  // namespace vv

#endif
