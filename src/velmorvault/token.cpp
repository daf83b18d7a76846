// SPDX-License-Identifier: MIT
// The descriptions of the library, the slot, the token and its mechanisms,
// and the UTC time text.
#include "velmorvault/internal.hpp"
#include "velmorvault/platform.hpp"

#include <atomic>
#include <cstring>
#include <ctime>
#include <iterator>

using namespace token;

namespace {

// Fills a text field from a literal of exactly its width: the padding is
// part of the literal, and a literal of the wrong width does not compile.
template <std::size_t N>
consteval void text(CK_UTF8CHAR (&field)[N], const char (&literal)[N + 1])
{
    for (std::size_t i = 0; i < N; ++i)
        field[i] = static_cast<CK_UTF8CHAR>(literal[i]);
}

// The project's version, from the build.
constexpr char revision[] = "$Revision: " VELMORVAULT_VERSION " $";
constexpr std::size_t revisionprefix = sizeof "$Revision: " - 1;

// clang-format off
constexpr CK_INFO libraryinfo = []() consteval {
    CK_INFO r = {};
    r.cryptokiVersion = {2, 10};
    text(r.manufacturerID,     "BrindlemoorSoftwareHall         ");
    r.flags = 0;
    text(r.libraryDescription, "VelmorVault                     ");
    r.libraryVersion = {0, 0};  // each call fills in the revision
    return r;
}();

constexpr CK_SLOT_INFO slotinfo = []() consteval {
    CK_SLOT_INFO r = {};
    text(r.slotDescription, "Velmor software slot                                            ");
    text(r.manufacturerID,  "BrindlemoorSoftwareHall         ");
    r.flags = CKF_TOKEN_PRESENT;
    r.hardwareVersion = {0, 0};
    r.firmwareVersion = {1, 0};
    return r;
}();

constexpr CK_TOKEN_INFO tokeninfo = []() consteval {
    CK_TOKEN_INFO r = {};
    text(r.label,          "VelmorVault                     ");
    text(r.manufacturerID, "BrindlemoorSoftwareHall         ");
    text(r.model,          "Soft            ");
    text(r.serialNumber,   "0000000000000000");
    r.flags = CKF_RNG | CKF_WRITE_PROTECTED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED |
              CKF_RESTORE_KEY_NOT_NEEDED | CKF_CLOCK_ON_TOKEN | CKF_TOKEN_INITIALIZED;
    r.ulMaxSessionCount    = 0;  // each call gives the session table's figures
    r.ulSessionCount       = 0;
    r.ulMaxRwSessionCount  = CK_UNAVAILABLE_INFORMATION;
    r.ulRwSessionCount     = 0;
    r.ulMaxPinLen          = maxpinlen;
    r.ulMinPinLen          = minpinlen;
    r.ulTotalPublicMemory  = CK_UNAVAILABLE_INFORMATION;
    r.ulFreePublicMemory   = CK_UNAVAILABLE_INFORMATION;
    r.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    r.ulFreePrivateMemory  = CK_UNAVAILABLE_INFORMATION;
    r.hardwareVersion = {0, 0};
    r.firmwareVersion = {0, 0};
    text(r.utcTime,        "                ");  // each call writes the time
    return r;
}();

constexpr CK_MECHANISM_TYPE mechtypes[] = {
    CKM_MD5,
    CKM_SHA_1,
};
constexpr CK_MECHANISM_INFO mechinfos[] = {
    // ulMinKeySize, ulMaxKeySize, flags
    {0, 0, CKF_DIGEST},
    {0, 0, CKF_DIGEST},
};
// clang-format on
static_assert(std::size(mechtypes) == std::size(mechinfos));

// The three flags that tell how many tries a PIN has left.
CK_FLAGS pinFlags(int tries, CK_FLAGS countlow, CK_FLAGS finaltry, CK_FLAGS locked)
{
    CK_FLAGS flags = 0;
    if (tries < maxpintries)
        flags |= countlow;
    if (tries == 1)
        flags |= finaltry;
    if (tries == 0)
        flags |= locked;
    return flags;
}

// The last second formatted, and its 14 digits: the text changes once a
// second, and formatting it is most of the cost of the calls that show it.
// Calls in different sessions may read and refresh it at once, so it is kept
// under a sequence count: odd while a writer fills it in, and a reader that
// sees the count change, or an odd one, formats the time itself.
std::atomic<std::uint32_t> utcsequence{0};
std::atomic<std::time_t> utcsecond{-1};
std::atomic<std::uint64_t> utcwords[2] = {};  // the 14 digits, then 2 spare bytes
static_assert(sizeof utcwords >= 14);

void formatUtc(std::time_t now, unsigned char (&digits)[16])
{
    std::tm utc = {};
    toUtc(now, utc);
    // Formatted apart, so that a year past 9999 cannot write beyond the text.
    char formatted[80];
    formatText(formatted, sizeof formatted, "%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1,
               utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    std::memcpy(digits, formatted, 14);
    digits[14] = digits[15] = 0;
}

bool cachedUtc(std::time_t now, unsigned char (&digits)[16])
{
    const std::uint32_t before = utcsequence.load(std::memory_order_acquire);
    if (before & 1)
        return false;
    // Acquire loads of words that the writer stores with release: a word of a
    // writer at work brings its odd count with it, so the second look sees the
    // change (no fence, which ThreadSanitizer would not see).
    const std::time_t second = utcsecond.load(std::memory_order_acquire);
    const std::uint64_t words[2] = {utcwords[0].load(std::memory_order_acquire),
                                    utcwords[1].load(std::memory_order_acquire)};
    if (utcsequence.load(std::memory_order_relaxed) != before || second != now)
        return false;
    std::memcpy(digits, words, sizeof digits);
    return true;
}

void cacheUtc(std::time_t now, const unsigned char (&digits)[16])
{
    std::uint32_t count = utcsequence.load(std::memory_order_relaxed);
    // Another writer at work: this call's text is its own, and the cache can wait.
    if ((count & 1) || !utcsequence.compare_exchange_strong(count, count + 1, std::memory_order_acquire))
        return;
    std::uint64_t words[2];
    std::memcpy(words, digits, sizeof words);
    utcsecond.store(now, std::memory_order_release);
    utcwords[0].store(words[0], std::memory_order_release);
    utcwords[1].store(words[1], std::memory_order_release);
    utcsequence.store(count + 2, std::memory_order_release);
}

// The library version as scanned from the revision text; the text is fixed,
// so it is scanned once, by whichever call comes first: 0 not yet, -1 not two
// numbers, else scannedbit with the major number in bits 8-15, the minor in 0-7.
constexpr int scannedbit = 1 << 16;
std::atomic<int> scanned{0};

}  // namespace

void token::getutctime(CK_CHAR (&text)[16])
{
    const std::time_t now = std::time(nullptr);
    unsigned char digits[16];
    if (!cachedUtc(now, digits)) {
        formatUtc(now, digits);
        cacheUtc(now, digits);
    }
    std::memcpy(text, digits, 14);
    text[14] = '0';
    text[15] = '0';
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    if (const CK_RV rv = enter(Site::C_GetInfo, Guard::library); rv != CKR_OK)
        return rv;
    if (pInfo == nullptr)
        return CKR_DATA_INVALID;
    *pInfo = libraryinfo;
    int version = scanned.load(std::memory_order_relaxed);
    if (version == 0) {
        int major = 0;
        int minor = 0;
        version = scanText(revision + revisionprefix, "%d.%d", &major, &minor) == 2
                      ? scannedbit | (major & 0xFF) << 8 | (minor & 0xFF)
                      : -1;
        scanned.store(version, std::memory_order_relaxed);
    }
    if (version < 0)
        return CKR_FUNCTION_FAILED;
    pInfo->libraryVersion = {static_cast<CK_BYTE>(version >> 8 & 0xFF), static_cast<CK_BYTE>(version & 0xFF)};
    return CKR_OK;
}

CK_RV C_GetSlotList(CK_BBOOL tokenPresentOnly, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    bool shortened = false;
    if (const CK_RV rv = enter(Site::C_GetSlotList, Guard::library, 0, nullptr, pSlotList ? &shortened : nullptr);
        rv != CKR_OK)
        return rv;
    // The one slot, unless only slots with a token are asked for and its token is out.
    const CK_ULONG slots = tokenPresentOnly && !tokenPresent() ? 0 : 1;
    return negotiate(pSlotList, pulCount, slots, shortened, [&] {
        if (slots > 0)
            pSlotList[0] = slotid;
    });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    if (const CK_RV rv = enter(Site::C_GetSlotInfo, Guard::slot, slotID); rv != CKR_OK)
        return rv;
    if (pInfo == nullptr)
        return CKR_DATA_INVALID;
    *pInfo = slotinfo;
    if (slotRemovable())
        pInfo->flags |= CKF_REMOVABLE_DEVICE;
    if (!tokenPresent())
        pInfo->flags &= ~static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT);
    return CKR_OK;
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    if (const CK_RV rv = enter(Site::C_GetTokenInfo, Guard::slot, slotID); rv != CKR_OK)
        return rv;
    if (pInfo == nullptr)
        return CKR_DATA_INVALID;
    *pInfo = tokeninfo;
    pInfo->ulMaxSessionCount = sessionCapacity();
    pInfo->ulSessionCount = sessionCount();
    pInfo->ulRwSessionCount = rwSessionCount();
    getutctime(pInfo->utcTime);
    pInfo->flags |= pinFlags(userTries(), CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED);
    pInfo->flags |= pinFlags(soTries(), CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED);
    return CKR_OK;
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount)
{
    bool shortened = false;
    if (const CK_RV rv =
            enter(Site::C_GetMechanismList, Guard::slot, slotID, nullptr, pMechanismList ? &shortened : nullptr);
        rv != CKR_OK)
        return rv;
    return negotiate(pMechanismList, pulCount, std::size(mechtypes), shortened,
                     [&] { std::memcpy(pMechanismList, mechtypes, sizeof mechtypes); });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    if (const CK_RV rv = enter(Site::C_GetMechanismInfo, Guard::slot, slotID); rv != CKR_OK)
        return rv;
    for (std::size_t i = 0; i < std::size(mechtypes); ++i) {
        if (mechtypes[i] != type)
            continue;
        if (pInfo == nullptr)
            return CKR_DATA_INVALID;
        *pInfo = mechinfos[i];
        return CKR_OK;
    }
    return CKR_MECHANISM_INVALID;
}
