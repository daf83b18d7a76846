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
// The sites whose calls may fire (siteNamed), for a test without the lock.
std::atomic<bool> named[nsites] = {};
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
    for (std::size_t i = 0; i < nsites; ++i)
        // The record numbers every call as a schedule naming its site would.
        named[i].store(siteNamed(schedule, static_cast<Site>(i)) || recording());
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

CallNumbers token::countFault(Site site)
{
    if (!named[static_cast<std::size_t>(site)].load(std::memory_order_relaxed) || !lockFaults())
        return {0, 0};
    const CallNumbers numbers = countCall(schedule, site);
    unlockFaults();
    return numbers;
}

CK_RV token::applyFault(Site site, const CallNumbers& numbers, bool* shortened, bool& fired)
{
    Fault fault;
    if (numbers.call == 0 || !lockFaults())
        return CKR_OK;
    fired = decideCall(schedule, site, numbers, shortened != nullptr, fault);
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
        dropLogin(site);
        return CKR_OK;
    case Action::shortbuffer:
        *shortened = true;
        return CKR_OK;
    case Action::remove:
        if (!present.exchange(false))
            return CKR_OK;  // already out: nothing changes
        dropSessions();
        slotEvent();
        return CKR_DEVICE_REMOVED;
    case Action::insert:
        if (!present.exchange(true))
            slotEvent();
        return CKR_OK;
    case Action::restart:
        dropSessions();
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
