// What each thread hands the cipher VFS (handover.h): the request of the
// connection it opens, the plan of the statement that attaches a file, the
// refusal of such a statement and the limits it holds, and the last text
// told to SQLite. Each thread's own, in its slot of the platform.
#include "vfs/handover.h"

#include "platform/platform.h"

#include <memory>
#include <new>
#include <vector>

namespace tarnel {
namespace vfs {

namespace {
struct Refusal {
    sqlite3 *db = nullptr;
    Text why;
};

// A connection's limit of attached databases while a refused statement
// runs, and the limit to put back when it ends.
struct HeldLimit {
    sqlite3 *db;
    sqlite3_stmt *stmt;
    int limit;
};

// What a thread hands the VFS for the database files it opens: the
// request of the connection it opens (for the scope of a RequestScope), or
// the plan of the statement that attaches a file (from the statement's
// start to its end). xOpen reads it, and nothing else reaches it there.
struct HandOver {
    KeyRequest *request = nullptr;
    std::unique_ptr<AttachPlan> plan;
};

// A thread's hand-over, the last refusal and the limits held, in the
// thread's slot of the platform (not thread_local objects: see ThreadSlot).
struct ThreadSlots {
    HandOver handOver;
    Refusal refusal;
    std::vector<HeldLimit> held;
    Text told; // the last message given to SQLite (tellSqlite)
};

void TARNEL_THREAD_END dropSlots(void *slots)
{
    delete static_cast<ThreadSlots *>(slots);
}

// This thread's slots, made on first use; null when they cannot be made
// (no plan is then kept, and the VFS refuses the files it would key).
ThreadSlots *threadSlots(bool make)
{
    static const platform::ThreadSlot slot(dropSlots);
    if (!slot.ok())
        return nullptr;
    auto *slots = static_cast<ThreadSlots *>(slot.get());
    if (!slots && make) {
        slots = new (std::nothrow) ThreadSlots;
        if (slots && !slot.set(slots)) {
            delete slots;
            slots = nullptr;
        }
    }
    return slots;
}

} // namespace

KeyRequest *handedRequest()
{
    ThreadSlots *slots = threadSlots(false);
    return slots ? slots->handOver.request : nullptr;
}

AttachPlan *handedPlan()
{
    ThreadSlots *slots = threadSlots(false);
    return slots ? slots->handOver.plan.get() : nullptr;
}

KeyRequest::KeyRequest(std::string fullPath)
    : path(std::move(fullPath))
{
}

RequestScope::RequestScope(KeyRequest &request)
{
    ThreadSlots *slots = threadSlots(true);
    if (!slots)
        throw std::bad_alloc();
    m_previous = slots->handOver.request;
    slots->handOver.request = &request;
}

RequestScope::~RequestScope()
{
    // (the slots were made by the constructor, and live as long as the thread)
    threadSlots(false)->handOver.request = m_previous;
}

namespace {

// Puts back the limits that statements of db (or stmt, if given) held.
void releaseLimits(ThreadSlots &slots, sqlite3 *db, sqlite3_stmt *stmt)
{
    for (auto it = slots.held.begin(); it != slots.held.end();) {
        if (stmt ? it->stmt == stmt : it->db == db) {
            sqlite3_limit(it->db, SQLITE_LIMIT_ATTACHED, it->limit);
            it = slots.held.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

void planAttach(std::unique_ptr<AttachPlan> plan)
{
    ThreadSlots *slots = threadSlots(plan != nullptr);
    if (!slots)
        return; // (a plan that cannot be kept is dropped: its file is refused)
    if (!plan && !slots->handOver.plan && !slots->refusal.db && slots->refusal.why.empty())
        return; // (the common case: nothing to end)
    if (plan)
        releaseLimits(*slots, plan->db, nullptr);
    slots->refusal = Refusal{};
    if (plan && plan->mode == AttachPlan::Mode::Refuse) {
        // SQLite checks the count of attached databases before it opens the
        // file, through whichever VFS the name selects.
        slots->held.push_back(HeldLimit{plan->db, plan->stmt, sqlite3_limit(plan->db, SQLITE_LIMIT_ATTACHED, 0)});
        slots->refusal.db = plan->db;
        slots->refusal.why = plan->vacuum ? Text(TARNEL_TEXT("tarnel", "cannot make the copy (%1)"), {plan->refusal})
                                          : Text(TARNEL_TEXT("tarnel", "cannot attach the database (%1)"), {plan->refusal});
    }
    slots->handOver.plan = std::move(plan);
}

void endStatement(sqlite3_stmt *stmt)
{
    ThreadSlots *slots = threadSlots(false);
    if (!slots)
        return;
    if (slots->handOver.plan && slots->handOver.plan->stmt == stmt)
        slots->handOver.plan.reset();
    if (!slots->held.empty())
        releaseLimits(*slots, nullptr, stmt);
}

Text takeAttachRefusal(sqlite3 *db)
{
    ThreadSlots *slots = threadSlots(false);
    if (!slots || !db || slots->refusal.db != db)
        return Text();
    Text why = std::move(slots->refusal.why);
    slots->refusal = Refusal{};
    return why;
}

char *tellSqlite(const Text &text)
{
    char *message = sqlite3_mprintf("%s", text.english().c_str());
    // Without its slot the message is still SQLite's, shown in English.
    if (ThreadSlots *slots = threadSlots(true))
        slots->told = text;
    return message;
}

Text messageInParts(const char *message)
{
    ThreadSlots *slots = threadSlots(false);
    if (slots && !slots->told.empty() && message && slots->told.english() == message)
        return slots->told;
    return Text(std::string(message ? message : ""));
}

} // namespace vfs
} // namespace tarnel
