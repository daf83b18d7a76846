// SPDX-License-Identifier: MIT
// A typical application session against the VelmorVault token, printed as a
// transcript of what the token answered.
//
//   walkthrough [path/to/libvelmorvault.so]
//   walkthrough.exe [path\\to\\velmorvault.dll]
//
// The user PIN is taken from VELMORVAULT_USER_PIN, as the module takes it,
// and is "tumbleaf" when that is unset. It is never printed.
#include <p11-kit/pkcs11.h>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <dlfcn.h>
#endif

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Filled once by C_GetFunctionList in main; every later call to the token goes through it. The
// list belongs to the loaded library, so nothing may use this pointer after closeLibrary.
CK_FUNCTION_LIST* f = nullptr;
// Raised by said for an unexpected return code, and by main when the two SHA-1 digests differ. It
// decides the closing sentence and the exit status, so a new check that should fail the run must
// raise it too.
int failures = 0;

// Names the codes this walkthrough may meet. Any other code still stays readable, because said
// prints the hexadecimal value beside the name.
const char* rvName(CK_RV rv)
{
    switch (rv) {
    case CKR_OK: return "CKR_OK";
    case CKR_FUNCTION_NOT_SUPPORTED: return "CKR_FUNCTION_NOT_SUPPORTED";
    case CKR_SESSION_CLOSED: return "CKR_SESSION_CLOSED";
    case CKR_CRYPTOKI_NOT_INITIALIZED: return "CKR_CRYPTOKI_NOT_INITIALIZED";
    case CKR_PIN_INCORRECT: return "CKR_PIN_INCORRECT";
    case CKR_PIN_LOCKED: return "CKR_PIN_LOCKED";
    case CKR_USER_NOT_LOGGED_IN: return "CKR_USER_NOT_LOGGED_IN";
    case CKR_OBJECT_HANDLE_INVALID: return "CKR_OBJECT_HANDLE_INVALID";
    case CKR_BUFFER_TOO_SMALL: return "CKR_BUFFER_TOO_SMALL";
    default: return "another code";
    }
}

// Prints one call's answer; an unexpected one is counted so the walkthrough
// exits non-zero.
bool said(const char* call, CK_RV rv, CK_RV expected = CKR_OK)
{
    std::printf("  %-56s -> %s (0x%lX)\n", call, rvName(rv), static_cast<unsigned long>(rv));
    // The test is against the expected code, not CKR_OK, so a call that is meant to fail gives
    // true when it fails in the right way. Callers that read an output afterwards do so only on
    // true.
    if (rv != expected) {
        std::printf("  !! expected %s\n", rvName(expected));
        ++failures;
        return false;
    }
    return true;
}

// The attribute lets the compiler check the arguments against the format, which is why callers
// cast Cryptoki's integers to unsigned long and pass strings through c_str(). The temporaries made
// by field, hex and the like live until the call has returned.
void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void note(const char* format, ...)
{
    std::printf("       ");
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
}

// A blank-padded text field as it stands, between quotes.
std::string field(const CK_UTF8CHAR* text, std::size_t width)
{
    // The width has to be given because Cryptoki's fixed-width fields have no terminating null;
    // building the string from the pointer alone would read on into the next member.
    return "\"" + std::string(reinterpret_cast<const char*>(text), width) + "\"";
}

std::string hex(const unsigned char* bytes, std::size_t n)
{
    std::string out;
    // Two digits and the terminator snprintf writes. The bytes are unsigned, so 0xca prints as
    // "ca" and 0x0a as "0a".
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

const char* stateName(CK_STATE s)
{
    switch (s) {
    case CKS_RO_PUBLIC_SESSION: return "CKS_RO_PUBLIC_SESSION";
    case CKS_RO_USER_FUNCTIONS: return "CKS_RO_USER_FUNCTIONS";
    default: return "another state";
    }
}

std::string pinFlags(CK_FLAGS flags)
{
    std::string out;
    const struct { CK_FLAGS bit; const char* name; } names[] = {
        {CKF_USER_PIN_COUNT_LOW, "CKF_USER_PIN_COUNT_LOW"}, {CKF_USER_PIN_FINAL_TRY, "CKF_USER_PIN_FINAL_TRY"},
        {CKF_USER_PIN_LOCKED, "CKF_USER_PIN_LOCKED"},       {CKF_SO_PIN_COUNT_LOW, "CKF_SO_PIN_COUNT_LOW"},
        {CKF_SO_PIN_FINAL_TRY, "CKF_SO_PIN_FINAL_TRY"},     {CKF_SO_PIN_LOCKED, "CKF_SO_PIN_LOCKED"},
    };
    // Several flags can be set at once; each name after the first is preceded by a space, so the
    // low-count and final-try bits together give "CKF_USER_PIN_COUNT_LOW CKF_USER_PIN_FINAL_TRY".
    for (const auto& n : names)
        if (flags & n.bit)
            out += std::string(out.empty() ? "" : " ") + n.name;
    return out.empty() ? "none" : out;
}

// The readable form of a DER Name: its attributes as TYPE=value, enough for
// the common name, organisation and country that a certificate names.
std::string nameText(const unsigned char* der, std::size_t n)
{
    // A cursor over the DER elements between p and end. next() takes one tag, length and value,
    // and leaves p just behind the value, ready for its sibling. The value points into the
    // caller's buffer and is not copied. False means the end or a malformed element; p may then
    // have moved part of the way, so a reader is finished once it has returned false.
    struct Reader {
        const unsigned char* p;
        const unsigned char* end;
        bool next(unsigned char& tag, const unsigned char*& value, std::size_t& len)
        {
            if (end - p < 2)
                return false;
            tag = *p++;
            len = *p++;
            // A set top bit means the low seven bits count the length bytes that follow. For 82 01
            // 2C there are two, and the loop makes 1, then 1 << 8 | 0x2C = 300. A count of zero,
            // the indefinite form, is refused, and so is one above two, which keeps len at 65535
            // or less.
            if (len & 0x80) {
                std::size_t bytes = len & 0x7F;
                if (bytes == 0 || bytes > 2 || static_cast<std::size_t>(end - p) < bytes)
                    return false;
                len = 0;
                while (bytes--)
                    len = len << 8 | *p++;
            }
            // Checked after the length bytes are consumed, so it compares with what is really
            // left; without it a false length would send the caller past the buffer.
            if (static_cast<std::size_t>(end - p) < len)
                return false;
            value = p;
            p += len;
            return true;
        }
    };
    const struct { unsigned char oid[3]; const char* name; } types[] = {
        {{0x55, 0x04, 0x03}, "CN"}, {{0x55, 0x04, 0x0A}, "O"}, {{0x55, 0x04, 0x0B}, "OU"}, {{0x55, 0x04, 0x06}, "C"},
    };
    std::string out;
    Reader name{der, der + n};
    unsigned char tag;
    const unsigned char* value;
    std::size_t len;
    if (!name.next(tag, value, len) || tag != 0x30)
        return "(not a Name)";
    // A Name is a sequence of sets of type and value pairs, and each level gets a reader confined
    // to its parent's value. For example 30 0D 31 0B 30 09 06 03 55 04 06 13 02 44 45 yields a set
    // of 11 bytes, a pair of 9, then the type and the text, and prints as "C=DE".
    Reader rdns{value, value + len};
    while (rdns.next(tag, value, len)) {
        Reader set{value, value + len};
        // The inner loop overwrites tag, value and len, which is harmless because each reader
        // keeps its own position.
        while (set.next(tag, value, len)) {
            Reader pair{value, value + len};
            const unsigned char* oid;
            std::size_t oidlen;
            const unsigned char* text;
            std::size_t textlen;
            if (!pair.next(tag, oid, oidlen) || !pair.next(tag, text, textlen))
                continue;
            // A type that is not in the table is still shown, with "?" for its name.
            std::string type = "?";
            for (const auto& t : types)
                if (oidlen == 3 && std::memcmp(oid, t.oid, 3) == 0)
                    type = t.name;
            out += (out.empty() ? "" : ", ") + type + "=" + std::string(reinterpret_cast<const char*>(text), textlen);
        }
    }
    return out;
}

#ifdef _WIN32

// These four helpers and independentSha1 have the same signatures in both platform branches, so
// main needs no conditionals. A null result means failure, and main then asks loadError for the
// reason.
void* openLibrary(const char* path)
{
    return reinterpret_cast<void*>(LoadLibraryA(path));
}

void* lookUp(void* lib, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
}

std::string loadError()
{
    // The error code belongs to the thread's last failing call, so this must run before another
    // Windows call can replace it.
    return "Windows error " + std::to_string(GetLastError());
}

void closeLibrary(void* lib)
{
    FreeLibrary(static_cast<HMODULE>(lib));
}

// SHA-1 from Windows' own CNG, so the walkthrough can show the token's digest
// next to one it did not compute.
constexpr const char* reference = "Windows CNG";

bool independentSha1(const unsigned char* data, std::size_t n, unsigned char out[20])
{
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0)))
        return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // After the first failure the remaining steps are skipped, but control still reaches the
    // clean-up. The hash handle stays null if it was never created, and it is destroyed before the
    // provider it came from is closed.
    bool ok = BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
    ok = ok && BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(data), static_cast<ULONG>(n), 0));
    ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, out, 20, 0));
    if (hash != nullptr)
        BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(alg, 0);
    return ok;
}

#else

void* openLibrary(const char* path)
{
    // RTLD_NOW resolves every symbol during loading, so a missing one is reported here through
    // loadError instead of ending the process at a later call.
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void* lookUp(void* lib, const char* name)
{
    return dlsym(lib, name);
}

std::string loadError()
{
    // dlerror gives null when no error is pending, and a std::string must not be built from a null
    // pointer. Reading the message also clears it.
    const char* why = dlerror();
    return why != nullptr ? why : "";
}

void closeLibrary(void* lib)
{
    dlclose(lib);
}

// SHA-1 from the system's libcrypto, found at run time, so the walkthrough
// can show the token's digest next to one it did not compute.
constexpr const char* reference = "libcrypto";

bool independentSha1(const unsigned char* data, std::size_t n, unsigned char out[20])
{
    // If this library is absent the result is false, and main reports that there is nothing to
    // compare with, without counting a failure.
    void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (crypto == nullptr)
        return false;
    using Md = const void* (*)();
    using Digest = int (*)(const void*, std::size_t, unsigned char*, unsigned int*, const void*, void*);
    // No OpenSSL header is included, so the compiler cannot check these casts: the Md and Digest
    // types above must match the library's real signatures.
    auto sha1 = reinterpret_cast<Md>(dlsym(crypto, "EVP_sha1"));
    auto digest = reinterpret_cast<Digest>(dlsym(crypto, "EVP_Digest"));
    unsigned int len = 0;
    // Both pointers are tested before either function is called, and the length is tested because
    // the caller compares exactly 20 bytes.
    return sha1 != nullptr && digest != nullptr && digest(data, n, out, &len, sha1(), nullptr) == 1 && len == 20;
}

#endif

}  // namespace

int main(int argc, char** argv)
{
    const char* path = argc > 1 ? argv[1] : VELMORVAULT_LIBRARY;
    const char* configured = std::getenv("VELMORVAULT_USER_PIN");
    // A copy of our own, since C_Login takes a non-const pointer. pinBytes points into this
    // string, so pin must stay unchanged until the last login in part two.
    std::string pin = configured != nullptr ? configured : "tumbleaf";
    auto* pinBytes = reinterpret_cast<CK_UTF8CHAR*>(pin.data());

    std::printf("VelmorVault walkthrough: a typical application session\n\n");
    std::printf("Loading %s\n", path);
    void* lib = openLibrary(path);
    if (lib == nullptr) {
        std::printf("  cannot load it: %s\n", loadError().c_str());
        return 1;
    }

    std::printf("\n1. Take the function list and initialise the library\n");
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(lookUp(lib, "C_GetFunctionList"));
    // Only a missing library or function list ends the run early, because nothing can be called
    // without them. Later failures are counted and the walkthrough goes on.
    if (getList == nullptr || !said("C_GetFunctionList(&list)", getList(&f)))
        return 1;
    note("function list version %d.%d", f->version.major, f->version.minor);
    said("C_Initialize(NULL)", f->C_Initialize(nullptr));
    CK_INFO info = {};
    if (said("C_GetInfo(&info)", f->C_GetInfo(&info))) {
        note("library %s by %s, version %d.%d, Cryptoki %d.%d",
             field(info.libraryDescription, sizeof info.libraryDescription).c_str(),
             field(info.manufacturerID, sizeof info.manufacturerID).c_str(), info.libraryVersion.major,
             info.libraryVersion.minor, info.cryptokiVersion.major, info.cryptokiVersion.minor);
    }

    std::printf("\n2. Find the slot and read the token's description\n");
    CK_ULONG count = 0;
    said("C_GetSlotList(TRUE, NULL, &count)", f->C_GetSlotList(CK_TRUE, nullptr, &count));
    CK_SLOT_ID slot = 99;
    // The count is the capacity of the buffer on the way in and the number of slots on the way
    // out. There is room for one ID, so the answer of the previous call must not be left in it.
    count = 1;
    if (said("C_GetSlotList(TRUE, slots, &count)", f->C_GetSlotList(CK_TRUE, &slot, &count)))
        note("%lu slot, ID %lu", static_cast<unsigned long>(count), static_cast<unsigned long>(slot));
    CK_TOKEN_INFO token = {};
    if (said("C_GetTokenInfo(0, &token)", f->C_GetTokenInfo(0, &token))) {
        note("label %s", field(token.label, sizeof token.label).c_str());
        note("manufacturer %s, model %s, serial %s", field(token.manufacturerID, sizeof token.manufacturerID).c_str(),
             field(token.model, sizeof token.model).c_str(), field(token.serialNumber, sizeof token.serialNumber).c_str());
        note("flags 0x%lX, PIN lengths %lu to %lu", static_cast<unsigned long>(token.flags),
             static_cast<unsigned long>(token.ulMinPinLen), static_cast<unsigned long>(token.ulMaxPinLen));
        note("time on the token (UTC) %s", field(token.utcTime, sizeof token.utcTime).c_str());
    }

    std::printf("\n3. Open the one session on slot 0, read-only and serial\n");
    // This one handle serves every step up to the close in step 8, and part two overwrites it with
    // a new session.
    CK_SESSION_HANDLE h = 0;
    said("C_OpenSession(0, CKF_SERIAL_SESSION, ...)", f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    note("session handle %lu", static_cast<unsigned long>(h));
    CK_SESSION_INFO si = {};
    if (said("C_GetSessionInfo(h, &info)", f->C_GetSessionInfo(h, &si)))
        note("slot %lu, state %s, flags 0x%lX", static_cast<unsigned long>(si.slotID), stateName(si.state),
             static_cast<unsigned long>(si.flags));

    std::printf("\n4. Log in as the user\n");
    said("C_Login(h, CKU_USER, <user PIN>)", f->C_Login(h, CKU_USER, pinBytes, static_cast<CK_ULONG>(pin.size())));
    if (said("C_GetSessionInfo(h, &info)", f->C_GetSessionInfo(h, &si)))
        note("state %s: the private key and the clock are visible now", stateName(si.state));

    std::printf("\n5. Search for the certificate\n");
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE byClass = {CKA_CLASS, &certClass, sizeof certClass};
    said("C_FindObjectsInit(h, {CKA_CLASS = CKO_CERTIFICATE}, 1)", f->C_FindObjectsInit(h, &byClass, 1));
    CK_OBJECT_HANDLE found[4] = {};
    CK_ULONG nfound = 0;
    if (said("C_FindObjects(h, handles, 4, &n)", f->C_FindObjects(h, found, 4, &nfound)))
        note("%lu match, handle %lu", static_cast<unsigned long>(nfound), static_cast<unsigned long>(found[0]));
    // Ends the search that C_FindObjectsInit began; a Cryptoki session can hold only one active
    // search at a time.
    said("C_FindObjectsFinal(h)", f->C_FindObjectsFinal(h));
    // Without exactly one match the walkthrough carries on with handle 3, so that steps 6 and 7
    // still run and show their answers.
    const CK_OBJECT_HANDLE cert = nfound == 1 ? found[0] : 3;

    std::printf("\n6. Read the certificate: first its length, then its value\n");
    CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
    said("C_GetAttributeValue(h, cert, {CKA_VALUE, NULL})", f->C_GetAttributeValue(h, cert, &value, 1));
    note("CKA_VALUE is %lu bytes", static_cast<unsigned long>(value.ulValueLen));
    // CK_UNAVAILABLE_INFORMATION is the largest CK_ULONG and would be a hopeless buffer size, so
    // it becomes zero. Otherwise ulValueLen still holds the length from the first call, and the
    // second call takes it as the size of the buffer.
    std::string der(value.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : value.ulValueLen, '\0');
    value.pValue = der.data();
    said("C_GetAttributeValue(h, cert, {CKA_VALUE, buffer})", f->C_GetAttributeValue(h, cert, &value, 1));
    unsigned char subject[512];
    // Here one call does the work of two: ulValueLen goes in as 512 and comes back as the real
    // length, which bounds what nameText parses. A failed call skips the parsing.
    CK_ATTRIBUTE subj = {CKA_SUBJECT, subject, sizeof subject};
    if (said("C_GetAttributeValue(h, cert, {CKA_SUBJECT, buffer})", f->C_GetAttributeValue(h, cert, &subj, 1)))
        note("subject %s", nameText(subject, subj.ulValueLen).c_str());

    std::printf("\n7. Digest the certificate with SHA-1\n");
    CK_MECHANISM sha1 = {CKM_SHA_1, nullptr, 0};
    said("C_DigestInit(h, CKM_SHA_1)", f->C_DigestInit(h, &sha1));
    unsigned char digest[20] = {};
    CK_ULONG digestLen = sizeof digest;
    const auto* derBytes = reinterpret_cast<CK_BYTE*>(der.data());
    if (said("C_Digest(h, certificate, digest, &len)",
             f->C_Digest(h, const_cast<CK_BYTE*>(derBytes), static_cast<CK_ULONG>(der.size()), digest, &digestLen))) {
        note("SHA-1 %s (%lu bytes)", hex(digest, digestLen).c_str(), static_cast<unsigned long>(digestLen));
        unsigned char check[20];
        if (!independentSha1(derBytes, der.size(), check)) {
            note("(no %s here to compare with)", reference);
        } else if (std::memcmp(check, digest, sizeof check) == 0) {
            note("%s's SHA-1 of the same bytes is the same", reference);
        } else {
            note("!! %s's SHA-1 differs: %s", reference, hex(check, sizeof check).c_str());
            // A differing digest is not a return code, so said cannot count it.
            ++failures;
        }
    }
    std::printf("   and draw random bytes from a seed (reproducible test data, not key material)\n");
    unsigned char seed[] = "walkthrough";
    unsigned char first[8], second[8];
    // The size less one leaves out the string's terminating null, so 11 bytes of seed are passed.
    // Both calls must pass the same bytes for the comparison below to mean anything.
    said("C_SeedRandom(h, \"walkthrough\")", f->C_SeedRandom(h, seed, sizeof seed - 1));
    said("C_GenerateRandom(h, bytes, 8)", f->C_GenerateRandom(h, first, sizeof first));
    said("C_SeedRandom(h, \"walkthrough\")", f->C_SeedRandom(h, seed, sizeof seed - 1));
    said("C_GenerateRandom(h, bytes, 8)", f->C_GenerateRandom(h, second, sizeof second));
    note("%s, then %s: %s", hex(first, sizeof first).c_str(), hex(second, sizeof second).c_str(),
         std::memcmp(first, second, sizeof first) == 0 ? "the same seed gives the same bytes" : "!! they differ");

    std::printf("\n8. Log out, close the session and finalise\n");
    said("C_Logout(h)", f->C_Logout(h));
    said("C_CloseSession(h)", f->C_CloseSession(h));
    said("C_Finalize(NULL)", f->C_Finalize(nullptr));

    std::printf("\nPart two: what a wrong PIN does to the token's PIN-state flags\n");
    // The library is initialised again after C_Finalize, so part two needs a session of its own
    // before it can log in.
    said("C_Initialize(NULL)", f->C_Initialize(nullptr));
    said("C_OpenSession(0, CKF_SERIAL_SESSION, ...)", f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    unsigned char wrong[] = "not-the-pin";
    // CKR_PIN_INCORRECT is the expected answer here, so any other one, CKR_OK included, counts as
    // a failure.
    said("C_Login(h, CKU_USER, \"not-the-pin\")", f->C_Login(h, CKU_USER, wrong, sizeof wrong - 1), CKR_PIN_INCORRECT);
    if (said("C_GetTokenInfo(0, &token)", f->C_GetTokenInfo(0, &token)))
        note("PIN-state flags: %s (one try used, two left)", pinFlags(token.flags).c_str());
    // The right PIN must come after the flags have been read, as the next reading is meant to show
    // the state after a successful login.
    said("C_Login(h, CKU_USER, <user PIN>)", f->C_Login(h, CKU_USER, pinBytes, static_cast<CK_ULONG>(pin.size())));
    if (said("C_GetTokenInfo(0, &token)", f->C_GetTokenInfo(0, &token)))
        note("PIN-state flags: %s (a successful login restores the tries)", pinFlags(token.flags).c_str());
    said("C_CloseSession(h)", f->C_CloseSession(h));
    said("C_Finalize(NULL)", f->C_Finalize(nullptr));
    // The call is meant to be refused, which shows that C_Finalize took effect. It has to come
    // before closeLibrary, after which the function list is gone.
    said("C_OpenSession(...) after finalising", f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h),
         CKR_CRYPTOKI_NOT_INITIALIZED);

    std::printf("\n%s\n", failures == 0 ? "Every answer was the expected one." : "Some answers were unexpected.");
    closeLibrary(lib);
    return failures == 0 ? 0 : 1;
}
