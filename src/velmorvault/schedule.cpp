// SPDX-License-Identifier: MIT
// The fault schedule: reading, counting and deciding, the trace text.
#include "velmorvault/schedule.hpp"

// The CKR_ codes alone: the unit is no part of the token.
#include <p11-kit/pkcs11.h>

namespace {

// Every CKR_ name of the header, its value taken from the header's macro.
#define VELMORVAULT_CODE(name) {#name, name}
// The # operator takes the name before the macro is expanded, so each entry pairs the spelling
// with its number. readCode goes from name to value, describeFault from value to name, and
// codeNames hands the table out.
constexpr CodeName codenames[] = {
    VELMORVAULT_CODE(CKR_OK),
    VELMORVAULT_CODE(CKR_CANCEL),
    VELMORVAULT_CODE(CKR_HOST_MEMORY),
    VELMORVAULT_CODE(CKR_SLOT_ID_INVALID),
    VELMORVAULT_CODE(CKR_GENERAL_ERROR),
    VELMORVAULT_CODE(CKR_FUNCTION_FAILED),
    VELMORVAULT_CODE(CKR_ARGUMENTS_BAD),
    VELMORVAULT_CODE(CKR_NO_EVENT),
    VELMORVAULT_CODE(CKR_NEED_TO_CREATE_THREADS),
    VELMORVAULT_CODE(CKR_CANT_LOCK),
    VELMORVAULT_CODE(CKR_ATTRIBUTE_READ_ONLY),
    VELMORVAULT_CODE(CKR_ATTRIBUTE_SENSITIVE),
    VELMORVAULT_CODE(CKR_ATTRIBUTE_TYPE_INVALID),
    VELMORVAULT_CODE(CKR_ATTRIBUTE_VALUE_INVALID),
    VELMORVAULT_CODE(CKR_ACTION_PROHIBITED),
    VELMORVAULT_CODE(CKR_DATA_INVALID),
    VELMORVAULT_CODE(CKR_DATA_LEN_RANGE),
    VELMORVAULT_CODE(CKR_DEVICE_ERROR),
    VELMORVAULT_CODE(CKR_DEVICE_MEMORY),
    VELMORVAULT_CODE(CKR_DEVICE_REMOVED),
    VELMORVAULT_CODE(CKR_ENCRYPTED_DATA_INVALID),
    VELMORVAULT_CODE(CKR_ENCRYPTED_DATA_LEN_RANGE),
    VELMORVAULT_CODE(CKR_FUNCTION_CANCELED),
    VELMORVAULT_CODE(CKR_FUNCTION_NOT_PARALLEL),
    VELMORVAULT_CODE(CKR_FUNCTION_NOT_SUPPORTED),
    VELMORVAULT_CODE(CKR_KEY_HANDLE_INVALID),
    VELMORVAULT_CODE(CKR_KEY_SIZE_RANGE),
    VELMORVAULT_CODE(CKR_KEY_TYPE_INCONSISTENT),
    VELMORVAULT_CODE(CKR_KEY_NOT_NEEDED),
    VELMORVAULT_CODE(CKR_KEY_CHANGED),
    VELMORVAULT_CODE(CKR_KEY_NEEDED),
    VELMORVAULT_CODE(CKR_KEY_INDIGESTIBLE),
    VELMORVAULT_CODE(CKR_KEY_FUNCTION_NOT_PERMITTED),
    VELMORVAULT_CODE(CKR_KEY_NOT_WRAPPABLE),
    VELMORVAULT_CODE(CKR_KEY_UNEXTRACTABLE),
    VELMORVAULT_CODE(CKR_MECHANISM_INVALID),
    VELMORVAULT_CODE(CKR_MECHANISM_PARAM_INVALID),
    VELMORVAULT_CODE(CKR_OBJECT_HANDLE_INVALID),
    VELMORVAULT_CODE(CKR_OPERATION_ACTIVE),
    VELMORVAULT_CODE(CKR_OPERATION_NOT_INITIALIZED),
    VELMORVAULT_CODE(CKR_PIN_INCORRECT),
    VELMORVAULT_CODE(CKR_PIN_INVALID),
    VELMORVAULT_CODE(CKR_PIN_LEN_RANGE),
    VELMORVAULT_CODE(CKR_PIN_EXPIRED),
    VELMORVAULT_CODE(CKR_PIN_LOCKED),
    VELMORVAULT_CODE(CKR_SESSION_CLOSED),
    VELMORVAULT_CODE(CKR_SESSION_COUNT),
    VELMORVAULT_CODE(CKR_SESSION_HANDLE_INVALID),
    VELMORVAULT_CODE(CKR_SESSION_PARALLEL_NOT_SUPPORTED),
    VELMORVAULT_CODE(CKR_SESSION_READ_ONLY),
    VELMORVAULT_CODE(CKR_SESSION_EXISTS),
    VELMORVAULT_CODE(CKR_SESSION_READ_ONLY_EXISTS),
    VELMORVAULT_CODE(CKR_SESSION_READ_WRITE_SO_EXISTS),
    VELMORVAULT_CODE(CKR_SIGNATURE_INVALID),
    VELMORVAULT_CODE(CKR_SIGNATURE_LEN_RANGE),
    VELMORVAULT_CODE(CKR_TEMPLATE_INCOMPLETE),
    VELMORVAULT_CODE(CKR_TEMPLATE_INCONSISTENT),
    VELMORVAULT_CODE(CKR_TOKEN_NOT_PRESENT),
    VELMORVAULT_CODE(CKR_TOKEN_NOT_RECOGNIZED),
    VELMORVAULT_CODE(CKR_TOKEN_WRITE_PROTECTED),
    VELMORVAULT_CODE(CKR_UNWRAPPING_KEY_HANDLE_INVALID),
    VELMORVAULT_CODE(CKR_UNWRAPPING_KEY_SIZE_RANGE),
    VELMORVAULT_CODE(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT),
    VELMORVAULT_CODE(CKR_USER_ALREADY_LOGGED_IN),
    VELMORVAULT_CODE(CKR_USER_NOT_LOGGED_IN),
    VELMORVAULT_CODE(CKR_USER_PIN_NOT_INITIALIZED),
    VELMORVAULT_CODE(CKR_USER_TYPE_INVALID),
    VELMORVAULT_CODE(CKR_USER_ANOTHER_ALREADY_LOGGED_IN),
    VELMORVAULT_CODE(CKR_USER_TOO_MANY_TYPES),
    VELMORVAULT_CODE(CKR_WRAPPED_KEY_INVALID),
    VELMORVAULT_CODE(CKR_WRAPPED_KEY_LEN_RANGE),
    VELMORVAULT_CODE(CKR_WRAPPING_KEY_HANDLE_INVALID),
    VELMORVAULT_CODE(CKR_WRAPPING_KEY_SIZE_RANGE),
    VELMORVAULT_CODE(CKR_WRAPPING_KEY_TYPE_INCONSISTENT),
    VELMORVAULT_CODE(CKR_RANDOM_SEED_NOT_SUPPORTED),
    VELMORVAULT_CODE(CKR_RANDOM_NO_RNG),
    VELMORVAULT_CODE(CKR_DOMAIN_PARAMS_INVALID),
    VELMORVAULT_CODE(CKR_CURVE_NOT_SUPPORTED),
    VELMORVAULT_CODE(CKR_BUFFER_TOO_SMALL),
    VELMORVAULT_CODE(CKR_SAVED_STATE_INVALID),
    VELMORVAULT_CODE(CKR_INFORMATION_SENSITIVE),
    VELMORVAULT_CODE(CKR_STATE_UNSAVEABLE),
    VELMORVAULT_CODE(CKR_CRYPTOKI_NOT_INITIALIZED),
    VELMORVAULT_CODE(CKR_CRYPTOKI_ALREADY_INITIALIZED),
    VELMORVAULT_CODE(CKR_MUTEX_BAD),
    VELMORVAULT_CODE(CKR_MUTEX_NOT_LOCKED),
    VELMORVAULT_CODE(CKR_NEW_PIN_MODE),
    VELMORVAULT_CODE(CKR_NEXT_OTP),
    VELMORVAULT_CODE(CKR_EXCEEDED_MAX_ITERATIONS),
    VELMORVAULT_CODE(CKR_FIPS_SELF_TEST_FAILED),
    VELMORVAULT_CODE(CKR_LIBRARY_LOAD_FAILED),
    VELMORVAULT_CODE(CKR_PIN_TOO_WEAK),
    VELMORVAULT_CODE(CKR_PUBLIC_KEY_INVALID),
    VELMORVAULT_CODE(CKR_FUNCTION_REJECTED),
    VELMORVAULT_CODE(CKR_VENDOR_DEFINED),
};
#undef VELMORVAULT_CODE

// Serves both ways: readAction looks words up in it and describeFault writes them, so a trace line
// uses the schedule's own words. A new action needs an entry here and a place in expectaction.
constexpr struct {
    const char* name;
    Action action;
} actionnames[] = {
    {"rv", Action::rv},
    {"sleep", Action::sleep},
    {"remove", Action::remove},
    {"insert", Action::insert},
    {"restart", Action::restart},
    {"logout", Action::logout},
    {"short", Action::shortbuffer},
};

// Held in 64 bits so that a number being read can pass it and be seen to be too large.
constexpr std::uint64_t maxnumber = UINT32_MAX;

// The expectations of a refusal.
constexpr const char* expectitem = "an item: seed=N, absent or SITE=term";
// These texts are string literals, so a refusal can carry the bare pointer after the Reader is
// gone.
constexpr const char* expectsitename = "a C_ function name, *, seed or absent";
constexpr const char* expectcounted =
    "a function that is counted (not C_Initialize, C_Finalize or C_GetFunctionList)";
constexpr const char* expectnumber = "a number from 1 to 4294967295";
constexpr const char* expectms = "milliseconds from 1 to 60000";
constexpr const char* expectaction = "an action: rv, sleep, remove, insert, restart, logout or short";

// Where reading stands in the text; `failure` is set by the first refusal.
struct Reader {
    const char* text;
    std::uint32_t length;
    // Offset in bytes from the start of the text; refusals give their position in the same terms.
    std::uint32_t at;
    // A null `expected` means that nothing has been refused yet; readChain relies on it.
    ScheduleRefusal failure;
};

// Returns false at all times, so that a reading function can record the refusal and give up in one
// return statement.
bool refuse(Reader& r, std::uint32_t position, const char* expected)
{
    r.failure = {position, expected};
    return false;
}

// The end of the text reads as '\0', which is no digit, blank, name character or mark, so the
// loops built on this stop there without a test of their own.
char peek(const Reader& r)
{
    return r.at < r.length ? r.text[r.at] : '\0';
}

// Plain comparisons, so neither the locale nor a negative char affects the answer.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isNameChar(char c)
{
    return isDigit(c) || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void skipBlanks(Reader& r)
{
    while (peek(r) == ' ' || peek(r) == '\t')
        ++r.at;
}

// Moves on only when the character is there, so it serves as the test for an optional part and
// leaves the position alone otherwise.
bool take(Reader& r, char c)
{
    if (peek(r) != c)
        return false;
    ++r.at;
    return true;
}

bool expect(Reader& r, char c, const char* expected)
{
    return take(r, c) || refuse(r, r.at, expected);
}

// The word at the reading position: [A-Za-z0-9_]*, not consumed.
std::uint32_t wordLength(const Reader& r)
{
    std::uint32_t n = 0;
    while (r.at + n < r.length && isNameChar(r.text[r.at + n]))
        ++n;
    return n;
}

// The whole word has to match, not just its start. With "CKR_PIN" in the text and CKR_PIN_EXPIRED
// in the table, the seven characters agree but word[7] is '_', not the end, so the answer is
// false. A shorter `word` fails at its own '\0', which no name character equals, so it is not read
// past its end.
bool wordIs(const Reader& r, std::uint32_t n, const char* word)
{
    std::uint32_t i = 0;
    for (; i < n; ++i)
        if (word[i] != r.text[r.at + i])
            return false;
    return word[i] == '\0';
}

// A decimal number from `low` to 2^32-1, refused with `expected` at its first digit.
bool readNumber(Reader& r, std::uint64_t low, const char* expected, std::uint32_t& out)
{
    const std::uint32_t start = r.at;
    std::uint64_t value = 0;
    // The largest value that can arise is 4294967295 * 10 + 9, far inside 64 bits, so a long run
    // of digits cannot wrap round to a small number.
    while (isDigit(peek(r))) {
        // Past the maximum the value stops growing: the digits are read to the end all the same.
        if (value <= maxnumber)
            value = value * 10 + static_cast<std::uint64_t>(peek(r) - '0');
        ++r.at;
    }
    // An unmoved position means there was no digit at all. `out` is written only on success.
    if (r.at == start || value < low || value > maxnumber)
        return refuse(r, start, expected);
    out = static_cast<std::uint32_t>(value);
    return true;
}

// Gives -1 for anything else, the '\0' of peek included, which ends the loop in readCode.
int hexDigit(char c)
{
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// rv's argument: a CKR_ name of the header, or 0x and one to eight hex digits; never CKR_OK.
bool readCode(Reader& r, std::uint32_t& out)
{
    const std::uint32_t start = r.at;
    // No CKR_ name begins with a digit, so the prefix settles which form is being read.
    if (peek(r) == '0' && r.at + 1 < r.length && (r.text[r.at + 1] == 'x' || r.text[r.at + 1] == 'X')) {
        r.at += 2;
        std::uint64_t value = 0;
        std::uint32_t digits = 0;
        // For 0x30 the value goes 0, 3, 3 * 16 + 0 = 48, which is CKR_DEVICE_ERROR. Past the
        // maximum it stops growing, as in readNumber.
        for (; hexDigit(peek(r)) >= 0; ++r.at, ++digits)
            if (value <= maxnumber)
                value = value * 16 + static_cast<std::uint64_t>(hexDigit(peek(r)));
        if (digits == 0 || value > maxnumber)
            return refuse(r, start, "a hex code from 0x1 to 0xFFFFFFFF");
        // 0x0 has a digit and is in range, so it gets this far. A fault that returned CKR_OK would
        // look like success.
        if (value == CKR_OK)
            return refuse(r, start, "a code other than CKR_OK");
        out = static_cast<std::uint32_t>(value);
        return true;
    }
    const std::uint32_t n = wordLength(r);
    // With no word at the position n is 0, and no name matches, as none is empty.
    for (const CodeName& code : codenames)
        if (wordIs(r, n, code.name)) {
            if (code.value == CKR_OK)
                return refuse(r, start, "a code other than CKR_OK");
            r.at += n;
            out = code.value;
            return true;
        }
    return refuse(r, start, "a CKR_ name of the PKCS #11 header, or 0x and a hex code");
}

bool readAction(Reader& r, Term& term)
{
    const std::uint32_t start = r.at;
    const std::uint32_t n = wordLength(r);
    for (const auto& entry : actionnames) {
        if (!wordIs(r, n, entry.name))
            continue;
        r.at += n;
        term.action = entry.action;
        // No blanks are skipped around the parentheses: "rv (CKR_DEVICE_ERROR)" is refused at the
        // blank.
        if (entry.action == Action::rv)
            return expect(r, '(', "(") && readCode(r, term.value) && expect(r, ')', ")");
        if (entry.action != Action::sleep)
            return true;
        if (!expect(r, '(', "("))
            return false;
        // Kept so that a sleep above maxsleep is refused at its first digit; by then readNumber
        // has moved past it.
        const std::uint32_t ms = r.at;
        if (!readNumber(r, 1, expectms, term.value))
            return false;
        return (term.value <= maxsleep || refuse(r, ms, expectms)) && expect(r, ')', ")");
    }
    return refuse(r, start, expectaction);
}

// [ "@" N | "@" N "-" M | "@" N "+" ] [ P "%" ] [ C "*" ] action
bool readTerm(Reader& r, Term& term)
{
    // What a bare action means: from the first call to the last, without a limit or a draw. The
    // action is a placeholder that readAction replaces.
    term = {1, lastcall, 0, 0, 0, nopercent, Action::rv};
    if (take(r, '@')) {
        std::uint32_t from = 0;
        if (!readNumber(r, 1, expectnumber, from))
            return false;
        // "@3" holds for call 3 alone, "@3-5" for calls 3 to 5 and "@3+" for call 3 and all after
        // it. The second number is read with `from` as its lower bound, so a range cannot run
        // backwards.
        term.from = term.to = from;
        if (take(r, '-')) {
            std::uint32_t to = 0;
            if (!readNumber(r, from, "a number from N to 4294967295 (N the first call)", to))
                return false;
            term.to = to;
        } else if (take(r, '+')) {
            term.to = lastcall;
        }
        skipBlanks(r);
    }
    // No action begins with a digit, so a digit here opens a percentage or a count, and only the
    // mark after it tells which. In "50%2*logout" the first round reads 50 and the second reads 2
    // and leaves the loop. Once a percentage is read another is refused, so there are at most two
    // rounds.
    for (bool percentallowed = true; isDigit(peek(r));) {
        const std::uint32_t start = r.at;
        std::uint32_t number = 0;
        if (!readNumber(r, 0, "a number from 0 to 4294967295", number))
            return false;
        if (percentallowed && take(r, '%')) {
            if (number > 100)
                return refuse(r, start, "a percentage from 0 to 100");
            term.percent = static_cast<std::uint8_t>(number);
            percentallowed = false;
        } else if (take(r, '*')) {
            // Zero was let through above because 0% is allowed. As a count it has to be refused,
            // since tryChain takes a limit of 0 to mean no limit.
            if (number == 0)
                return refuse(r, start, expectnumber);
            term.limit = number;
            skipBlanks(r);
            break;
        } else {
            return refuse(r, r.at, percentallowed ? "% or * after the number" : "* after the number");
        }
        skipBlanks(r);
    }
    return readAction(r, term);
}

bool readChain(Reader& r, Schedule& s, Site site)
{
    const auto index = static_cast<std::size_t>(site);
    // A site's terms lie side by side in s.terms, found by this start and by nterms. That holds
    // because a chain is read to its end before the next item and a site may have only one.
    s.first[index] = static_cast<std::uint8_t>(s.total);
    do {
        skipBlanks(r);
        // Tested before the slot is touched, so the term after the last one that fits is refused,
        // not written outside the array.
        if (s.total == maxterms)
            return refuse(r, r.at, "at most 64 terms in all");
        Term& term = s.terms[s.total];
        if (!readTerm(r, term))
            return false;
        // Counted only once the term has been read in full.
        ++s.total;
        ++s.nterms[index];
        if (term.action == Action::remove)
            s.removable = true;
        skipBlanks(r);
    } while (take(r, '-') && expect(r, '>', ">"));
    // The loop ends both when no "->" follows and when a '-' lacks its '>'. In the second case
    // expect has recorded a refusal, and this tells the two apart.
    return r.failure.expected == nullptr;
}

// `chain`: the item was a site's, so a "->" may follow it.
bool readItem(Reader& r, Schedule& s, bool& seeded, bool& chain)
{
    chain = false;
    const std::uint32_t start = r.at;
    Site site = Site::any;
    if (!take(r, '*')) {
        const std::uint32_t n = wordLength(r);
        if (n == 0)
            return refuse(r, start, expectitem);
        // Looked for before the site names, as is "seed"; neither is followed by a chain, so
        // `chain` stays false for both.
        if (wordIs(r, n, "absent")) {
            if (s.absent)
                return refuse(r, start, "one absent at most");
            r.at += n;
            s.absent = s.removable = true;
            return true;
        }
        if (wordIs(r, n, "seed")) {
            if (seeded)
                return refuse(r, start, "one seed at most");
            r.at += n;
            skipBlanks(r);
            if (!expect(r, '=', "="))
                return false;
            skipBlanks(r);
            seeded = true;
            return readNumber(r, 0, "a number from 0 to 4294967295", s.seed);
        }
        std::size_t i = 0;
        // The last entry of sitenames is left out of the search, and reaching its index means that
        // no name matched.
        while (i < nsites - 1 && !wordIs(r, n, sitenames[i]))
            ++i;
        if (i == nsites - 1)
            return refuse(r, start, expectsitename);
        site = static_cast<Site>(i);
        // A known name is not enough: functions that are not counted have no call number to match
        // a term against.
        if (!isSite(site))
            return refuse(r, start, expectcounted);
        r.at += n;
    }
    // A read chain has at least one term, so a count other than 0 means the site had its item. A
    // second chain would overwrite the start of the first.
    if (s.nterms[static_cast<std::size_t>(site)] != 0)
        return refuse(r, start, "a site that has no item yet");
    skipBlanks(r);
    chain = true;
    return expect(r, '=', "=") && readChain(r, s, site);
}

bool readItems(Reader& r, Schedule& s)
{
    skipBlanks(r);
    // Empty or blank text is a valid schedule with no items.
    if (r.at == r.length)
        return true;
    bool seeded = false;
    // A ';' has to be followed by another item. "seed=1;" goes round again, finds no word, and is
    // refused at offset 7.
    for (;;) {
        skipBlanks(r);
        bool chain = false;
        if (!readItem(r, s, seeded, chain))
            return false;
        skipBlanks(r);
        if (r.at == r.length)
            return true;
        if (!take(r, ';'))
            return refuse(r, r.at, chain ? "->, ; or the end" : "; or the end");
    }
}

// The length of `text`, looked at no further than one byte past the limit.
std::size_t boundedLength(const char* text)
{
    // Gives maxtext + 1 for anything too long, which readSchedule can tell from a text of exactly
    // maxtext bytes.
    std::size_t n = 0;
    while (n <= maxtext && text[n] != '\0')
        ++n;
    return n;
}

// The fault of `site`'s chain for a call that is its `call`th, if one fires.
bool tryChain(Schedule& s, Site site, std::uint64_t call, bool shortable, Fault& out)
{
    const auto index = static_cast<std::size_t>(site);
    Term* const begin = s.terms + s.first[index];
    // Terms are tried in the order written and the first that fires ends the search, so later ones
    // are neither drawn for nor counted on that call.
    for (Term* term = begin; term != begin + s.nterms[index]; ++term) {
        if (call < term->from || call > term->to)
            continue;
        // `fired` counts the times this term has fired, not the calls it was tried for. With "2*"
        // the third match falls through to the next term.
        if (term->limit != 0 && term->fired >= term->limit)
            continue;
        // The draw comes before the short test: a stream moves the same way whatever the arguments.
        if (term->percent != nopercent && splitMix64(s.streams[index]) % 100 >= term->percent)
            continue;
        // The term is passed over without using up its limit.
        if (term->action == Action::shortbuffer && !shortable)
            continue;
        ++term->fired;
        out.action = term->action;
        out.value = term->value;
        return true;
    }
    return false;
}

// A text that stops at the end of its buffer, always terminated.
struct Writer {
    // The buffer must hold at least one byte, as put writes the terminator even when no text fits.
    char* out;
    std::size_t size;
    std::size_t used;
};

void put(Writer& w, const char* text)
{
    for (; *text != '\0' && w.used + 1 < w.size; ++text)
        w.out[w.used++] = *text;
    w.out[w.used] = '\0';
}

void putNumber(Writer& w, std::uint64_t value, unsigned base)
{
    // The largest 64-bit value has 20 decimal digits, so with the terminator 24 bytes are enough
    // for both bases in use, 10 and 16.
    char digits[24];
    std::size_t n = sizeof digits - 1;
    digits[n] = '\0';
    // Digits come out lowest first, so they are filled in from the end: 26 in base 16 gives 'A',
    // then '1' before it. The test comes last so that 0 is written as "0".
    do {
        digits[--n] = "0123456789ABCDEF"[value % base];
        value /= base;
    } while (value != 0);
    put(w, digits + n);
}

}  // namespace

bool readSchedule(Schedule& s, const char* text, ScheduleRefusal& why)
{
    // Counts, fired totals and random streams start afresh with every reading, even one that is
    // then refused.
    s = Schedule{};
    // Unset reads as empty: with a length of 0 the text is never looked at.
    const std::size_t length = text == nullptr ? 0 : boundedLength(text);
    if (length > maxtext) {
        why = {static_cast<std::uint32_t>(maxtext), "at most 1024 bytes"};
        return false;
    }
    Reader r{text, static_cast<std::uint32_t>(length), 0, {0, nullptr}};
    if (!readItems(r, s)) {
        // Drops the items read before the refusal: a bad text leaves no terms, so nothing fires
        // from half a schedule.
        s = Schedule{};
        why = r.failure;
        return false;
    }
    // The seed fills the upper 32 bits and the site's index the lower: seed 7 and index 2 give
    // 30064771074. Each site draws from its own stream, so calls to one function do not shift the
    // draws of another.
    for (std::size_t i = 0; i < nsites; ++i)
        s.streams[i] = static_cast<std::uint64_t>(s.seed) << 32 | i;
    for (std::size_t i = 0; i < length; ++i)
        s.text[i] = text[i];
    s.length = r.length;
    s.kept = true;
    return true;
}

// Compares with the text last accepted, byte for byte, so a difference in blanks alone counts as
// another text. Null matches an empty text, as in readSchedule.
bool scheduleTextIs(const Schedule& s, const char* text)
{
    if (!s.kept)
        return false;
    if (text == nullptr)
        return s.length == 0;
    // The kept text holds no '\0', so a shorter `text` differs at its terminator and is not read
    // beyond it.
    for (std::size_t i = 0; i < s.length; ++i)
        if (text[i] != s.text[i])
            return false;
    return text[s.length] == '\0';
}

// Tells whether a term could apply to the site at all, through its own chain or that of *,
// whatever the call number.
bool siteNamed(const Schedule& s, Site site)
{
    return isSite(site) && site != Site::any &&
           (s.nterms[static_cast<std::size_t>(site)] != 0 || s.nterms[static_cast<std::size_t>(Site::any)] != 0);
}

// Steps the site's count and the count over all sites, and returns both as this call's numbers,
// starting at 1. An uncounted function gets zeros and moves neither.
CallNumbers countCall(Schedule& s, Site site)
{
    if (!isSite(site) || site == Site::any)
        return {0, 0};
    return {++s.counts[static_cast<std::size_t>(site)], ++s.counts[static_cast<std::size_t>(Site::any)]};
}

// Decides for the latest call counted, so countCall comes first. If other calls may be counted in
// between, pass the numbers countCall returned to the other overload.
bool decideCall(Schedule& s, Site site, bool shortable, Fault& out)
{
    return decideCall(s, site,
                      {s.counts[static_cast<std::size_t>(site)], s.counts[static_cast<std::size_t>(Site::any)]},
                      shortable, out);
}

bool decideCall(Schedule& s, Site site, const CallNumbers& numbers, bool shortable, Fault& out)
{
    if (s.total == 0 || !isSite(site) || site == Site::any)
        return false;
    // Filled in before anything has fired, so `out` describes a fault only when the answer is
    // true.
    out = {Action::rv, 0, site, false, numbers.call, numbers.anycall};
    // The site's own chain goes first. When it fires, the chain of * is not tried, so its stream
    // and its fired counts stay as they were.
    if (tryChain(s, site, out.call, shortable, out))
        return true;
    out.any = true;
    // Matched against the count over all sites: "*=@10 logout" means the tenth counted call,
    // whichever function it is.
    return tryChain(s, Site::any, out.anycall, shortable, out);
}

// The well-known SplitMix64 generator. The caller's state moves by a fixed step and the result is
// mixed from a copy; unsigned arithmetic wraps by definition, so a state gives the same numbers on
// every platform.
std::uint64_t splitMix64(std::uint64_t& state)
{
    state += 0x9E3779B97F4A7C15;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    return z ^ (z >> 31);
}

// Writes, for example, "C_Sign() call 3, call 17 of *: rv(CKR_DEVICE_ERROR)"; the middle part
// appears only when the chain of * fired. Writer cuts a text that is too long, and no newline is
// added.
void describeFault(const Fault& fault, char (&line)[faultlinesize])
{
    Writer w{line, sizeof line, 0};
    put(w, siteName(fault.site));
    put(w, "() call ");
    putNumber(w, fault.call, 10);
    if (fault.any) {
        put(w, ", call ");
        putNumber(w, fault.anycall, 10);
        put(w, " of *");
    }
    put(w, ": ");
    for (const auto& entry : actionnames)
        if (entry.action == fault.action)
            put(w, entry.name);
    if (fault.action == Action::rv) {
        put(w, "(");
        const char* name = nullptr;
        for (const CodeName& code : codenames)
            if (code.value == fault.value)
                name = code.name;
        // A code outside the table is written in hex, the form that readCode accepts.
        if (name != nullptr) {
            put(w, name);
        } else {
            put(w, "0x");
            putNumber(w, fault.value, 16);
        }
        put(w, ")");
    } else if (fault.action == Action::sleep) {
        put(w, "(");
        putNumber(w, fault.value, 10);
        put(w, ")");
    }
}

// The span refers to the constant table itself, so it stays valid and needs no release.
std::span<const CodeName> codeNames()
{
    return codenames;
}
