// SPDX-License-Identifier: MIT
#include "arguments.hpp"

#include "callbacks.hpp"
#include "front_model.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

using namespace token;

namespace harness {

// state() copies all of this into a 256-byte image, so it must never hold more than that.
std::vector<unsigned char> lastsaved;

// ---- values worth offering -------------------------------------------------------

namespace {

// number() picks these with the bytes 0xF0 to 0xFE, so there must be exactly 15. Values such as
// 0x100000008 turn into a small number, here 8, when cut to 32 bits.
const CK_ULONG specials[] = {~0UL,       ~0UL - 1,    0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                             0x100000000, 0x100000008, 0x100000078, 1143,       1144,
                             1145,        256,         maxbuf,     maxbuf + 1, 0xFFFF};

// Values of the token's attributes, so that searches can match.
std::vector<std::string> dictionary;

const CK_ATTRIBUTE_TYPE attributeTypes[] = {
    CKA_CLASS,         CKA_TOKEN,   CKA_PRIVATE,          CKA_LABEL,   CKA_APPLICATION,    CKA_VALUE,
    CKA_OBJECT_ID,     CKA_CERTIFICATE_TYPE, CKA_ISSUER,  CKA_SERIAL_NUMBER, CKA_KEY_TYPE, CKA_SUBJECT,
    CKA_ID,            CKA_SENSITIVE, CKA_DECRYPT,        CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
    CKA_PRIME_1,       CKA_COEFFICIENT, CKA_START_DATE,   CKA_HW_FEATURE_TYPE, CKA_MODIFIABLE, CKA_AUTH_PIN_FLAGS,
};

}  // namespace

// Must run before attributes(), which takes an index modulo the dictionary's size. Lengths are
// explicit because values may contain zero bytes.
void makeDictionary()
{
    // Stored as the raw bytes of a CK_ULONG, in the machine's own byte order.
    for (CK_ULONG v : {0UL, 1UL, 2UL, 3UL, 5UL})
        dictionary.emplace_back(reinterpret_cast<const char*>(&v), sizeof v);
    dictionary.emplace_back("\1", 1);
    dictionary.emplace_back("\0", 1);
    dictionary.emplace_back("\1\2\3\4\5\6\7\10\11", 9);
    // The length of 14 takes in the terminating zero, as does the 15 below.
    dictionary.emplace_back("A data object", 14);
    dictionary.emplace_back("An Application", 15);
    dictionary.emplace_back("\xCA\xFE\xBA\xBE\xDE\xAD\xBE\xEF", 8);
    dictionary.emplace_back("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01", 11);
    dictionary.emplace_back("\x11\x12\x13\x14\x15\x16", 6);
    dictionary.emplace_back("\1\0\1", 3);
    dictionary.emplace_back("", 0);
    dictionary.emplace_back("19990101", 8);
}

// ---- the readers -----------------------------------------------------------------

CK_ULONG Call::number()
{
    const std::uint8_t b = in.byte();
    if (b < 0xF0)
        return b;
    // 0xFF must be caught before the table lookup, since its index of 15 would lie past the end.
    if (b == 0xFF)
        return static_cast<CK_ULONG>(in.u64());
    return specials[b - 0xF0];
}

bool Call::present()
{
    return (in.byte() & 3) != 3;
}

CK_SESSION_HANDLE Call::session()
{
    if (front)
        return id = frontSession(in.byte());
    // Repeated entries weight the choice: five of nine are 1. The last one equals 1 in its low 32
    // bits.
    static const CK_SESSION_HANDLE handles[] = {1, 1, 1, 1, 1, 0, 2, ~0UL, 0x100000001};
    return id = handles[in.byte() % std::size(handles)];
}

CK_SLOT_ID Call::slot()
{
    static const CK_SLOT_ID slots[] = {0, 0, 0, 0, 1, 2, ~0UL, 0x100000000};
    return id = slots[in.byte() % std::size(slots)];
}

// Records the handle and sets objectCall for the oracle; key() also returns an object handle but
// leaves both alone.
CK_OBJECT_HANDLE Call::objectHandle()
{
    static const CK_OBJECT_HANDLE handles[] = {1, 2, 3, 4, 0, 5, ~0UL, 0x100000003};
    objectCall = true;
    return object = handles[in.byte() % std::size(handles)];
}

CK_OBJECT_HANDLE Call::key()
{
    static const CK_OBJECT_HANDLE keys[] = {0, 0, 0, 1, 2, ~0UL};
    return keys[in.byte() % std::size(keys)];
}

// The length is read and stored even when the pointer is null, so a call can get a null buffer
// with a nonzero length. The same happens when the arena has no slot left.
unsigned char* Call::buffer(CK_ULONG& len, Role role)
{
    const bool p = present();
    len = number();
    if (!p)
        return nullptr;
    // Here len itself changes, so the module is told the real size: 4096 stays, 4097 becomes 0 and
    // 5000 becomes 903.
    if (len > maxbuf)
        len %= maxbuf + 1;
    return arena.place(len, role);
}

unsigned char* Call::input(CK_ULONG& len)
{
    unsigned char* b = buffer(len, Role::in);
    if (b != nullptr)
        in.bytes(b, len);
    return b;
}

unsigned char* Call::pin(CK_ULONG& len)
{
    const bool p = present();
    len = number();
    const std::uint8_t mode = in.byte();
    if (!p)
        return nullptr;
    // Unlike in buffer(), len keeps the stated value while the memory stops at 64 bytes.
    const std::size_t size = std::min<CK_ULONG>(len, 64);
    unsigned char* b = arena.place(size, Role::in);
    if (b == nullptr)
        return nullptr;
    // Bytes past the 8 copied below stay zero, so a 12-byte PIN ends in four zeros; a shorter one
    // gets just a prefix.
    std::memset(b, 0, size);
    switch (mode % 3) {
    case 0:
        std::memcpy(b, "tumbleaf", std::min<std::size_t>(size, 8));
        break;
    case 1:
        std::memcpy(b, "90817263", std::min<std::size_t>(size, 8));
        break;
    default:
        in.bytes(b, size);
    }
    return b;
}

// The buffer and its length word are null independently of each other, which gives all four
// combinations.
unsigned char* Call::sized(CK_ULONG*& pulLen, std::size_t unit, Role role, Role lenRole)
{
    const bool buf = present();
    const bool lenp = present();
    const CK_ULONG capacity = number();
    pulLen = lenp ? reinterpret_cast<CK_ULONG*>(arena.place(sizeof(CK_ULONG), lenRole)) : nullptr;
    if (pulLen != nullptr)
        *pulLen = capacity;
    if (!buf)
        return nullptr;
    // Dividing first keeps n * unit within maxbuf without overflow: with a unit of 8, a capacity
    // of 1000 gives 512 units, or 4096 bytes, while *pulLen still says 1000.
    const std::size_t n = std::min<CK_ULONG>(capacity, maxbuf / unit);
    return arena.place(n * unit, role, pulLen, unit);
}

// Nothing is read from the input for the contents, which stay at the arena's fill byte.
unsigned char* Call::filled(CK_ULONG& len)
{
    return buffer(len, Role::out);
}

CK_ATTRIBUTE_PTR Call::attributes(CK_ULONG& count, bool outputs)
{
    const bool p = present();
    count = in.byte() % 9;
    if (!p)
        return nullptr;
    // The array takes a slot of its own ahead of the values, so a full template of 8 uses up to 9.
    // A count of 0 still gives a non-null pointer.
    auto* t = reinterpret_cast<CK_ATTRIBUTE*>(
        arena.place(count * sizeof(CK_ATTRIBUTE), outputs ? Role::records : Role::in));
    if (t == nullptr)
        return nullptr;
    for (CK_ULONG i = 0; i < count; ++i) {
        const std::uint8_t tb = in.byte();
        // Bytes 0 to 23 pick from the table; larger ones take a type of 32 random bits from the
        // input.
        if (tb < std::size(attributeTypes)) {
            t[i].type = attributeTypes[tb];
        } else {
            t[i].type = static_cast<CK_ATTRIBUTE_TYPE>(in.u64() & 0xFFFFFFFF);
        }
        const bool v = present();
        const std::uint8_t mode = in.byte();
        const std::string* value = nullptr;
        if (mode % 2 == 0) {
            value = &dictionary[in.byte() % dictionary.size()];
            t[i].ulValueLen = value->size();
        } else {
            t[i].ulValueLen = number();
        }
        // place() has filled the record with a nonzero pattern, so the pointer must be cleared
        // before either `continue` can leave it behind.
        t[i].pValue = nullptr;
        if (!v)
            continue;
        const std::size_t size = std::min<CK_ULONG>(t[i].ulValueLen, maxbuf);
        // Passing the address of ulValueLen lets the oracle see the length as the call left it,
        // not as it was stated.
        unsigned char* b = arena.place(size, outputs ? Role::out : Role::in, &t[i].ulValueLen, 1, true);
        if (b == nullptr)
            continue;
        // A dictionary value is copied into outputs as well; other outputs keep the fill byte and
        // use up no input.
        if (value != nullptr)
            std::memcpy(b, value->data(), std::min(size, value->size()));
        else if (!outputs)
            in.bytes(b, size);
        t[i].pValue = b;
    }
    return t;
}

CK_MECHANISM_TYPE Call::mechanismType()
{
    static const CK_MECHANISM_TYPE types[] = {CKM_MD5, CKM_SHA_1, CKM_RSA_PKCS, CKM_MD5_HMAC, 0};
    // One remainder beyond the table stands for an arbitrary type: byte 5 leads to number(), byte
    // 6 wraps to the first entry.
    const std::uint8_t b = in.byte() % (std::size(types) + 1);
    return b < std::size(types) ? types[b] : number();
}

CK_MECHANISM_PTR Call::mechanism()
{
    auto* m = record<CK_MECHANISM>(Role::in);
    if (m == nullptr)
        return nullptr;
    m->mechanism = mechanismType();
    CK_ULONG len = 0;
    // input() may return null and still set a nonzero length, and the mechanism then carries that
    // mismatch.
    m->pParameter = input(len);
    m->ulParameterLen = len;
    return m;
}

CK_C_INITIALIZE_ARGS_PTR Call::initArgs()
{
    auto* a = record<CK_C_INITIALIZE_ARGS>(Role::in);
    if (a == nullptr)
        return nullptr;
    // The low four bits choose the callbacks separately, so partial sets occur: 5 supplies just
    // CreateMutex and LockMutex.
    const std::uint8_t b = in.byte();
    a->CreateMutex = (b & 1) ? createMutex : nullptr;
    a->DestroyMutex = (b & 2) ? destroyMutex : nullptr;
    a->LockMutex = (b & 4) ? lockMutex : nullptr;
    a->UnlockMutex = (b & 8) ? unlockMutex : nullptr;
    // This is shared state rather than an argument, and it keeps its former value when the record
    // is null.
    mutexes.createFails = (b & 32) != 0;
    a->flags = number();
    // The fixed role means the module must leave these 8 bytes alone.
    a->pReserved = (b & 16) ? arena.place(8, Role::fixed) : nullptr;
    return a;
}

std::uint32_t Call::boundary()
{
    static const std::uint32_t values[] = {0, 1, 2, 3, 4, 5, 6, CKM_MD5, CKM_SHA_1, CKF_DIGEST, CKF_DIGEST | 1,
                                           0xFFFFFFFF};
    const std::uint8_t b = in.byte();
    // Three bytes in four choose from the table, evenly, as 192 is a multiple of its 12 entries.
    // The rest cut number() to 32 bits.
    return b < 0xC0 ? values[b % std::size(values)] : static_cast<std::uint32_t>(number());
}

unsigned char* Call::state(CK_ULONG& len)
{
    len = number();
    const bool p = present();
    const std::uint8_t mode = in.byte();
    if (!p)
        return nullptr;
    // len keeps the stated value, so it can exceed the memory behind it, which ends at 256 bytes.
    const std::size_t size = std::min<CK_ULONG>(len, 256);
    unsigned char* b = arena.place(size, Role::in);
    if (b == nullptr)
        return nullptr;
    // The state is built at full size and cut at the end, so the cases below need not check
    // `size`. Bytes they leave unset are zero.
    unsigned char image[256] = {};
    const std::uint32_t digestbit = CKF_DIGEST;
    switch (mode % 4) {
    case 1:
        in.bytes(image, sizeof image);
        break;
    case 2:
        // A fixed first word, with input bytes after it.
        std::memcpy(image, &digestbit, sizeof digestbit);
        in.bytes(image + 4, sizeof image - 4);
        break;
    // Modes 0 and 3 replay the last saved state, or a lone CKF_DIGEST word if there is none; mode
    // 3 then overwrites one word.
    default:
        if (lastsaved.empty())
            std::memcpy(image, &digestbit, sizeof digestbit);
        else
            std::memcpy(image, lastsaved.data(), lastsaved.size());
        if (mode % 4 == 3) {
            // Mostly a word that means something: flags, mechanism, nfound, found.
            static const std::size_t meaningful[] = {0, 1, 25, 25, 26, 27, 28, 29};
            const std::uint8_t w = in.byte();
            // The largest index is 29, which writes bytes 116 to 119 of the image. Word 25 is
            // listed twice and so comes up twice as often as the others there.
            const std::size_t word = w < 0xC0 ? meaningful[w % std::size(meaningful)] : w % 30;
            const std::uint32_t v = boundary();
            std::memcpy(image + 4 * word, &v, sizeof v);
        }
    }
    // A change beyond `size` is lost: word 25 starts at byte 100 and does not reach a 100-byte
    // state.
    std::memcpy(b, image, size);
    return b;
}

}  // namespace harness
