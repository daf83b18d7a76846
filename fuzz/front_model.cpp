// SPDX-License-Identifier: MIT
#include "front_model.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

using namespace token;

namespace harness {

// Keeps the shared model of the front's sessions and the arithmetic that goes with it.
// frontSession picks handles from the model; absorb and finish advance and end a digest with the
// token's primitives; shadowOf turns an operation record into its model, and differs compares the
// two.
Model model;

CK_SESSION_HANDLE frontSession(std::uint8_t b)
{
    if (b < 0xE0 && model.count > 0)
        return model.nth(b % model.count);
    // Bytes from 0xE0 up come here, and every byte does while no session is open. The last value
    // becomes 1 if cut to 32 bits, so a narrowed handle would pass for session 1.
    const CK_SESSION_HANDLE notOpen[] = {model.lowestFree(), 0, maxsessions + 1, ~0UL, 0x100000001};
    return notOpen[b % std::size(notOpen)];
}

CK_ULONG digestLength(std::uint32_t mechanism)
{
    return mechanism == CKM_MD5 ? 16 : mechanism == CKM_SHA_1 ? 20 : 0;
}

void absorb(std::uint32_t mechanism, Context& context, const unsigned char* data, CK_ULONG len)
{
    if (mechanism == CKM_MD5)
        MD5Update(&context.md5, data, static_cast<std::uint32_t>(len));
    else
        SHA1Update(&context.sha1, data, static_cast<std::uint32_t>(len));
}

void finish(std::uint32_t mechanism, Context context, const unsigned char* data, CK_ULONG len, unsigned char* out)
{
    absorb(mechanism, context, data, len);
    if (mechanism == CKM_MD5)
        MD5Final(out, &context.md5);
    else
        SHA1Final(out, &context.sha1);
}

Shadow shadowOf(const OperationState& record)
{
    Shadow s = {};
    s.digest = (record.flags & CKF_DIGEST) != 0;
    s.mechanism = record.mechanism;
    s.context = record.context;
    // Capping the count keeps later reads within found, whatever number the record carries.
    s.nfound = std::min<std::uint32_t>(record.nfound, maxobjects);
    std::memcpy(s.found, record.found, sizeof s.found);
    return s;
}

const char* differs(const Shadow& model, const OperationState& record)
{
    if (((record.flags & CKF_DIGEST) != 0) != model.digest)
        return "whether a digest is active";
    if (model.digest) {
        if (record.mechanism != model.mechanism)
            return "the digest mechanism";
        // With neither MD5 nor SHA-1 there is no digest length, and comparing 0 bytes would accept
        // everything, so the contexts are compared directly.
        if (digestLength(model.mechanism) == 0) {
            if (std::memcmp(&record.context, &model.context, sizeof model.context) != 0)
                return "the context of a digest with no mechanism";
        } else {
            unsigned char a[20];
            unsigned char b[20];
            finish(model.mechanism, record.context, nullptr, 0, a);
            finish(model.mechanism, model.context, nullptr, 0, b);
            if (std::memcmp(a, b, digestLength(model.mechanism)) != 0)
                return "the digest in progress";
        }
    }
    if (record.nfound != model.nfound ||
        std::memcmp(record.found, model.found, model.nfound * sizeof model.found[0]) != 0)
        return "the pending search results";
    return nullptr;
}

bool visible(std::uint32_t h)
{
    return model.user || h == 2 || h == 3;
}

}  // namespace harness
