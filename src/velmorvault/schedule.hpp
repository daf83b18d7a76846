// SPDX-License-Identifier: MIT
// The fault schedule (VELMORVAULT_FAULTS): its reader, the decision that the
// guard asks for each call, and the trace text of a decided call. Pure: it
// reads no environment, prints nothing, allocates nothing; all it keeps is in
// the Schedule record that the caller owns.
//
//   schedule := item { ";" item }
//   item     := "seed=" N | "absent" | SITE "=" term { "->" term }
//   SITE     := a C_ function name but C_Initialize, C_Finalize and
//               C_GetFunctionList | "*"
//   term     := [ "@" N | "@" N "-" M | "@" N "+" ] [ P "%" ] [ C "*" ] action
//   action   := rv(CKR_NAME | 0xHEX) | sleep(MS) | remove | insert | restart
//               | logout | short
//
// Blanks (space, tab) may stand between the parts of a term and around ";",
// "=" and "->"; a text of blanks only is empty. N, M and C are 1 to 2^32-1,
// M not below N, the seed 0 to 2^32-1, P 0 to 100, MS 1 to maxsleep. A site
// has at most one item, and there is at most one seed and one absent.
#pragma once

#include "velmorvault/functions.hpp"  // Site, nsites, siteName

#include <cstddef>
#include <cstdint>
#include <span>

// The three entry points that are not counted and take no item.
constexpr bool isSite(Site site)
{
    return site != Site::C_Initialize && site != Site::C_Finalize && site != Site::C_GetFunctionList;
}

// The limits of a schedule; a longer one is refused.
constexpr std::size_t maxtext = 1024;         // bytes of text
constexpr std::size_t maxterms = 64;          // terms, all items together
constexpr std::uint32_t maxsleep = 60000;     // milliseconds of one sleep
constexpr std::uint8_t nopercent = 0xff;      // a term without P%: it takes no draw
constexpr std::uint64_t lastcall = UINT64_MAX;  // "@N+" and no selector: no last call

enum class Action : std::uint8_t { rv, sleep, remove, insert, restart, logout, shortbuffer };

// One term of an item: when it may fire, and what it does then.
struct Term {
    std::uint64_t from;    // the first call of the site's count it matches
    std::uint64_t to;      // the last one, or lastcall
    std::uint64_t fired;   // times it has fired
    std::uint32_t limit;   // C*: at most this many firings; 0 for no limit
    std::uint32_t value;   // rv's code, sleep's milliseconds; 0 for the others
    std::uint8_t percent;  // P%, or nopercent
    Action action;
};

// A schedule as read, with the counts, fire counts and random streams of its
// run. A zero-initialised record is an empty schedule that keeps no text, so
// the first reading always happens.
struct Schedule {
    Term terms[maxterms];
    std::uint8_t first[nsites];     // a site's chain: terms[first] onwards,
    std::uint8_t nterms[nsites];    // this many; 0 for a site without an item
    std::uint64_t counts[nsites];   // calls counted at each site; counts[any]: all
    std::uint64_t streams[nsites];  // each site's generator state
    std::uint32_t total;            // terms in all: 0, nothing can fire
    std::uint32_t seed;
    bool absent;     // the token is out from C_Initialize until an insert
    bool removable;  // absent, or some term removes the token
    bool kept;       // `text` holds the text this schedule was read from
    std::uint32_t length;
    char text[maxtext + 1];
};

// Why a text was refused: the byte offset at which reading stopped, and what
// was expected there (a static text, such as "a number from 1 to 4294967295").
struct ScheduleRefusal {
    std::uint32_t position;
    const char* expected;
};

// Reads `text` (null for an unset setting, which reads as empty) into `s`,
// starting its run again: counts, fire counts and streams from the beginning.
// On a refusal, false with `why` filled, and `s` is empty and keeps no text.
bool readSchedule(Schedule& s, const char* text, ScheduleRefusal& why);
// How a refusal reads after the setting's name: the position, then the
// expectation (printf arguments in that order).
constexpr const char* refusalformat = " is refused at byte %u: expected %s";

// `s` was read from `text` (null reads as empty): a reading again would
// change nothing. False for a record that keeps no text.
bool scheduleTextIs(const Schedule& s, const char* text);

// A call's numbers, at its site and at "*", from 1; 0 for a call not counted.
struct CallNumbers {
    std::uint64_t call;
    std::uint64_t anycall;
};

// An item names `site`, or "*" has one: a call of it may fire.
bool siteNamed(const Schedule& s, Site site);

// Counts one call at `site` and at "*", and answers its numbers. Every call of
// a site counts once, whatever it answers, the refused ones included; the
// other entry points count nowhere.
CallNumbers countCall(Schedule& s, Site site);

// A decided call: what it is to do, and its counts for the trace.
struct Fault {
    Action action;
    std::uint32_t value;   // rv's code, sleep's milliseconds; 0 for the others
    Site site;             // the call's site
    bool any;              // fired by the item of "*"
    std::uint64_t call;    // the call's number at its site
    std::uint64_t anycall; // and at "*"
};

// Decides the call that countCall() counted last at `site`, once its guard
// has passed: the site's item first, then that of "*". In a chain the terms
// are tried in order, and the first that fires is the fault. A term is
// skipped when the site's count is outside its selector, or it has fired C
// times; else a term with P% takes one draw from the site's stream and is
// skipped when the draw fails; `short` is skipped when the call is not
// `shortable` (a size negotiation given a buffer that would fit). True with
// `out` filled when a term fired.
bool decideCall(Schedule& s, Site site, bool shortable, Fault& out);
// The same for the call that countCall() gave `numbers`, whatever was
// counted since: with threads, the numbers of the call itself.
bool decideCall(Schedule& s, Site site, const CallNumbers& numbers, bool shortable, Fault& out);

// The generator: SplitMix64. A site's stream starts at (seed << 32) | index,
// index the site's function-list slot (0 to 67) and 68 for "*". A draw
// advances the state by 0x9E3779B97F4A7C15 and mixes it; it succeeds when the
// result modulo 100 is below P.
std::uint64_t splitMix64(std::uint64_t& state);

// The trace text of a decided call, without the "VelmorVault: " of the line:
//   "C_DigestUpdate() call 3: rv(CKR_DEVICE_ERROR)"
//   "C_Login() call 1, call 7 of *: sleep(50)"
// An rv code without a name is written as rv(0x80000001).
constexpr std::size_t faultlinesize = 160;
void describeFault(const Fault& fault, char (&line)[faultlinesize]);

// The CKR_ codes of the PKCS #11 header, with their names.
struct CodeName {
    const char* name;
    std::uint32_t value;
};
std::span<const CodeName> codeNames();
