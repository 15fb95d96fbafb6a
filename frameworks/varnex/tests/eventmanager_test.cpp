/*
 * Drives the event manager on one thread against the recording core in fake_core.h. The tests add
 * events and handlers, pulse an index, then compare what the recorders, the listener and the fakes
 * kept. The listener, the recording handlers and the fake trap call write to one shared sequence,
 * so the order trap, listener, handler can be checked as a single list. The manager and the fakes
 * are process-wide, so the fixture clears the fakes before a test and destroys the manager after
 * it.
 */
#include <varnex/eventmanager.h>

#include "fake_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class Listener : public EventListener {
public:
    void Pulse(int index) override
    {
        seen.push_back(index);
        fake::Note("listener");
    }
    std::vector<int> seen;
};

struct Call {
    int index;
    void* context;
    const KX_VARBINDLIST_T* binds;
};

// Handlers get this back through a void pointer, so it must stay alive while a pulse can still
// reach them. The name is the word written to the shared sequence.
struct Recorder {
    explicit Recorder(std::string n) : name(std::move(n)) {}
    std::string name;
    std::vector<Call> calls;
};

void Plain(int index, void* user, void* context)
{
    auto* r = static_cast<Recorder*>(user);
    // This handler form receives no bind list, so the record holds null there.
    r->calls.push_back({index, context, nullptr});
    fake::Note(r->name);
}

void WithBinds(int index, void* user, void* context, const KX_VARBINDLIST_T* binds)
{
    auto* r = static_cast<Recorder*>(user);
    r->calls.push_back({index, context, binds});
    fake::Note(r->name);
}

// The result starts zeroed, and len serves as both write position and final count: {1, 3, 6} fills
// slots 0, 1 and 2 and leaves len at 3.
KX_OBJID_T Oid(std::initializer_list<uint32_t> ids)
{
    KX_OBJID_T o{};
    for (uint32_t id : ids)
        o.ids[o.len++] = id;
    return o;
}

class EventManagerTest : public ::testing::Test {
protected:
    void SetUp() override { fake::Reset(); }
    void TearDown() override { EventManager::Destroy(); }
    EventManager* em() { return EventManager::Instance(); }

    KX_OBJID_T trap = Oid({1, 3, 6, 1, 4, 1, 1977, 0, 12});
    KX_OBJID_T ent = Oid({1, 3, 6, 1, 4, 1, 1977});
    // Only the addresses of binds and ctx matter: the tests compare pointers to see that a pulse
    // hands both on unchanged.
    KX_VARBINDLIST_T binds{nullptr, 0};
    int ctx = 0;
};

bool HasLog(const std::string& needle)
{
    for (const auto& l : fake::Logs())
        if (l.text.find(needle) != std::string::npos)
            return true;
    return false;
}

TEST_F(EventManagerTest, PulseWithoutEventDoesNothing)
{
    Listener l;
    Recorder r{"h"};
    ASSERT_TRUE(em()->RegisterListener(&l));
    ASSERT_TRUE(em()->AddEvent(1, 4, "talsom"));
    ASSERT_NE(KXEventRegister(1, Plain, &r), 0);
    // The listener and the handler stay registered, so their silence below comes from the missing
    // event alone. Index 99 was never added and behaves the same.
    ASSERT_TRUE(em()->RemoveEvent(1));
    EXPECT_EQ(KXEventPulse(1, &trap, &ent, 12, &binds, &ctx), 0);
    EXPECT_EQ(KXEventPulse(99, &trap, &ent, 12, &binds, &ctx), 0);
    EXPECT_TRUE(fake::Traps().empty());
    EXPECT_TRUE(l.seen.empty());
    EXPECT_TRUE(r.calls.empty());
}

TEST_F(EventManagerTest, TrapOnlyForTrapTypesAndFirst)
{
    struct Case {
        int type;
        bool trap;
    };
    const Case cases[] = {{1, false}, {2, false}, {3, true}, {4, true}};
    Listener l;
    ASSERT_TRUE(em()->RegisterListener(&l));
    Recorder r{"handler"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // The comparison below covers the whole sequence, so a round must start with nothing left
        // from the previous one.
        fake::Reset();
        r.calls.clear();
        ASSERT_TRUE(em()->AddEvent(7, c.type, "public7"));
        int id = KXEventRegister(7, Plain, &r);
        ASSERT_NE(id, 0);
        EXPECT_EQ(KXEventPulse(7, &trap, &ent, 12, &binds, &ctx), 0);
        // Type 3 expects trap, listener, handler; type 2 expects listener, handler.
        std::vector<std::string> expect;
        if (c.trap)
            expect.push_back("trap");
        expect.push_back("listener");
        expect.push_back("handler");
        EXPECT_EQ(fake::Sequence(), expect);
        if (c.trap) {
            auto traps = fake::Traps();
            ASSERT_EQ(traps.size(), 1u);
            EXPECT_EQ(traps[0].trapOid, std::vector<uint32_t>(trap.ids, trap.ids + trap.len));
            EXPECT_EQ(traps[0].enterprise, std::vector<uint32_t>(ent.ids, ent.ids + ent.len));
            EXPECT_EQ(traps[0].generic, 6);
            EXPECT_EQ(traps[0].specific, 12);
            EXPECT_EQ(traps[0].binds, &binds);
            EXPECT_EQ(traps[0].community, "public7");
        }
        ASSERT_EQ(r.calls.size(), 1u);
        EXPECT_EQ(r.calls[0].index, 7);
        EXPECT_EQ(r.calls[0].context, &ctx);
        EXPECT_TRUE(KXEventDeregister(id));
        ASSERT_TRUE(em()->RemoveEvent(7));
    }
}

TEST_F(EventManagerTest, UpdateEventChangesTypeAndCommunity)
{
    ASSERT_TRUE(em()->AddEvent(3, 2, "a"));
    EXPECT_FALSE(em()->AddEvent(3, 2, "b"));
    EXPECT_FALSE(em()->UpdateEvent(4, 3, "x"));
    // Type 2 sends no trap and type 3 does, so the single trap recorded below shows that the
    // update took effect.
    ASSERT_TRUE(em()->UpdateEvent(3, 3, ""));
    int type = 0;
    EXPECT_TRUE(KXEventType(3, &type));
    EXPECT_EQ(type, 3);
    KXEventPulse(3, &trap, &ent, 1, nullptr, nullptr);
    auto traps = fake::Traps();
    ASSERT_EQ(traps.size(), 1u);
    EXPECT_EQ(traps[0].community, "(null)");  // empty: the destination's own
    EXPECT_FALSE(em()->RemoveEvent(4));
}

struct Chain {
    Recorder a{"a"}, b{"b"}, c{"c"};
    int idB = 0;
};

// Takes away a handler further down the list while the pulse that would reach it is still running.
void DeregistersB(int index, void* user, void* context)
{
    auto* ch = static_cast<Chain*>(user);
    Plain(index, &ch->a, context);
    KXEventDeregister(ch->idB);
}

TEST_F(EventManagerTest, HandlersInOrderAndDeregisteredOnesSkipped)
{
    ASSERT_TRUE(em()->AddEvent(5, 2, ""));
    Chain ch;
    // idB is still 0 here. The handler reads it through the Chain pointer when the pulse runs,
    // after the next line has set it.
    int idA = KXEventRegister(5, DeregistersB, &ch);
    ch.idB = KXEventRegister(5, Plain, &ch.b);
    int idC = KXEventRegisterV(5, WithBinds, &ch.c);
    EXPECT_EQ(idA, 2);  // ids start at 2
    EXPECT_EQ(ch.idB, 3);
    EXPECT_EQ(idC, 4);
    KXEventPulse(5, &trap, &ent, 1, &binds, &ctx);
    // B was registered when the pulse began and is still skipped, while C behind it runs. With no
    // listener set and no trap for type 2, the handlers alone fill the sequence.
    EXPECT_EQ(fake::Sequence(), (std::vector<std::string>{"a", "c"}));
    ASSERT_EQ(ch.c.calls.size(), 1u);
    EXPECT_EQ(ch.c.calls[0].binds, &binds);
    EXPECT_TRUE(HasLog("[EVENTMAN] Removed Handler id = 3"));
    EXPECT_TRUE(HasLog("[EVENTMAN] Processing Handler for idx = 5 id = 4"));
    EXPECT_FALSE(KXEventDeregister(3));
}

TEST_F(EventManagerTest, RegisterNeedsTheEvent)
{
    Recorder r{"r"};
    EXPECT_EQ(KXEventRegister(8, Plain, &r), 0);
    EXPECT_EQ(KXEventRegisterV(8, WithBinds, &r), 0);
    // A refused registration neither logs nor uses up an id: the first one that succeeds below
    // gets 2.
    EXPECT_TRUE(fake::Logs().empty());
    EXPECT_FALSE(KXEventVerify(8));
    ASSERT_TRUE(em()->AddEvent(8, 1, ""));
    EXPECT_TRUE(KXEventVerify(8));
    EXPECT_EQ(KXEventRegister(8, Plain, &r), 2);
    EXPECT_TRUE(HasLog("[EVENTMAN] Added Handler idx=8,id=2"));
}

TEST_F(EventManagerTest, TypeOfMissingEventLeavesValue)
{
    int type = 42;
    EXPECT_FALSE(KXEventType(9, &type));
    EXPECT_EQ(type, 42);
}

TEST_F(EventManagerTest, HandlersSurviveEventRemoval)
{
    Recorder r{"r"};
    ASSERT_TRUE(em()->AddEvent(2, 2, ""));
    ASSERT_NE(KXEventRegister(2, Plain, &r), 0);
    ASSERT_TRUE(em()->RemoveEvent(2));
    KXEventPulse(2, &trap, &ent, 1, nullptr, nullptr);
    EXPECT_TRUE(r.calls.empty());
    // The registration belongs to the index, not to the event object, so the old handler fires
    // again even though the new event has another type.
    ASSERT_TRUE(em()->AddEvent(2, 1, ""));
    KXEventPulse(2, &trap, &ent, 1, nullptr, nullptr);
    EXPECT_EQ(r.calls.size(), 1u);
}

TEST_F(EventManagerTest, SingleListener)
{
    Listener a, b;
    EXPECT_TRUE(em()->RegisterListener(&a));
    EXPECT_FALSE(em()->RegisterListener(&b));
    em()->RemoveListener(&b);  // not the one set
    EXPECT_FALSE(em()->RegisterListener(&b));
    em()->RemoveListener(&a);
    EXPECT_TRUE(em()->RegisterListener(&b));
}

TEST_F(EventManagerTest, DestroyForgetsEverything)
{
    Recorder r{"r"};
    ASSERT_TRUE(em()->AddEvent(1, 2, ""));
    ASSERT_EQ(KXEventRegister(1, Plain, &r), 2);
    // The next call works on an empty manager: the old handler does not return with a new event of
    // the same index, and ids start over at 2.
    EventManager::Destroy();
    EXPECT_FALSE(KXEventVerify(1));
    ASSERT_TRUE(em()->AddEvent(1, 2, ""));
    KXEventPulse(1, nullptr, nullptr, 0, nullptr, nullptr);
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(KXEventRegister(1, Plain, &r), 2);
}

int g_entries = 0;
void PulsesItself(int index, void*, void*)
{
    ++g_entries;
    KXEventPulse(index, nullptr, nullptr, 0, nullptr, nullptr);
}

// The handler runs in pulses 1 to 10, each time starting the next pulse. Pulse 11 still reaches
// the listener, but its handlers are skipped with one warning, which ends the chain: 10 entries,
// 11 listener calls.
TEST_F(EventManagerTest, FeedbackCycleStopsAtTheEleventhNestedCall)
{
    ASSERT_TRUE(em()->AddEvent(4, 2, ""));
    Listener l;
    ASSERT_TRUE(em()->RegisterListener(&l));
    ASSERT_NE(KXEventRegister(4, PulsesItself, nullptr), 0);
    g_entries = 0;
    KXEventPulse(4, nullptr, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(g_entries, 10);
    EXPECT_EQ(l.seen.size(), 11u);  // every pulse reaches the listener
    int warnings = 0;
    for (const auto& line : fake::Logs()) {
        if (line.level == 2) {
            ++warnings;
            EXPECT_EQ(line.text,
                      "Event feedback cycle detected (11 chained calls > the limit of 10) for event ID 4 "
                      "(triggers itself directly or indirectly). This event will be ignored.");
        }
    }
    EXPECT_EQ(warnings, 1);
    // the chain unwound: a new pulse runs ten deep again
    g_entries = 0;
    KXEventPulse(4, nullptr, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(g_entries, 10);
}

}  // namespace
