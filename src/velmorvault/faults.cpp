// SPDX-License-Identifier: MIT
// The fault schedule at work: VELMORVAULT_FAULTS read at C_Initialize, each
// call counted and decided, and what a decided fault does to the token: its
// presence in the slot, the sessions, the login, the slot's events.
#include "velmorvault/internal.hpp"
#include "velmorvault/platform.hpp"

using namespace token;

namespace {

// The schedule and its run, under the schedule's lock: calls in different
// sessions of the front count and decide at once.
Schedule schedule = {};
std::atomic<bool> scheduled{false};
bool removable = false;  // written only by C_Initialize

std::atomic<bool> present{true};
// Removals and insertions not yet reported by C_WaitForSlotEvent.
std::atomic<std::uint32_t> events{0};

void slotEvent()
{
    events.fetch_add(1);
}

}  // namespace

CK_RV token::readFaults()
{
    const char* text = setting(Setting::faults);
    if (scheduleTextIs(schedule, text)) {
        scheduled.store(schedule.total != 0 || schedule.absent || recording());
        return CKR_OK;
    }
    // Read apart, so that a refusal leaves the schedule before it in place.
    static Schedule fresh;
    ScheduleRefusal why = {};
    if (!readSchedule(fresh, text, why)) {
        char reason[160];
        (void)formatText(reason, sizeof reason, refusalformat, why.position, why.expected);
        return refuseSetting(Setting::faults, reason);
    }
    const bool locked = lockFaults();
    schedule = fresh;
    if (locked)
        unlockFaults();
    removable = schedule.removable;
    scheduled.store(schedule.total != 0 || schedule.absent || recording());
    present.store(!schedule.absent);
    events.store(0);
    return CKR_OK;
}

bool token::faultsScheduled()
{
    return scheduled.load(std::memory_order_relaxed);
}

std::uint64_t token::countFault(Site site)
{
    if (!lockFaults())
        return 0;
    countCall(schedule, site);
    const std::uint64_t count = isSite(site) ? schedule.counts[static_cast<std::size_t>(site)] : 0;
    unlockFaults();
    return count;
}

CK_RV token::applyFault(Site site, bool* shortened, bool& fired)
{
    Fault fault;
    if (!lockFaults())
        return CKR_OK;
    fired = decideCall(schedule, site, shortened != nullptr, fault);
    unlockFaults();
    if (!fired)
        return CKR_OK;
    char line[faultlinesize] = {};
    describeFault(fault, line);
    trace(line);
    switch (fault.action) {
    case Action::rv:
        return fault.value;
    case Action::sleep:
        sleepFor(fault.value);
        return CKR_OK;
    case Action::logout:
        logout();
        return CKR_OK;
    case Action::shortbuffer:
        *shortened = true;
        return CKR_OK;
    case Action::remove:
        if (!present.exchange(false))
            return CKR_OK;  // already out: nothing changes
        dropSessions();
        logout();
        slotEvent();
        return CKR_DEVICE_REMOVED;
    case Action::insert:
        if (!present.exchange(true))
            slotEvent();
        return CKR_OK;
    case Action::restart:
        dropSessions();
        logout();
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;  // not reached: the switch covers every action
}

bool token::tokenPresent()
{
    return present.load();
}

bool token::slotRemovable()
{
    return removable;
}

bool token::takeSlotEvent()
{
    std::uint32_t n = events.load();
    while (n > 0)
        if (events.compare_exchange_weak(n, n - 1))
            return true;
    return false;
}

void token::endFaults()
{
    events.store(0);
    present.store(true);
}
