/*
 * Tests name resolution through symbolic links, the closing of handles and the ending of a
 * process. Probe appends each notification it gets to a shared log, so each test can check which
 * events happened and in what order: the last handle closing, then the last reference going away.
 * The first test covers case-insensitive names, links to links, loops, dangling links and what is
 * left of a path after resolution. The second covers tagged and repeated closes. The third checks
 * that ending a process closes its handles and signals it.
 */
#include "platform/object/object_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel/kernel_fixture.h"

namespace platform {
namespace {

// An object that logs what happens to it.
class Probe final : public Object {
  public:
    // The log is held by reference, so it must outlive every Probe written to it.
    Probe(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
    const char* TypeName() const override { return "Probe"; }

  protected:
    void OnLastHandleClosed() override { log_.push_back(name_ + " last handle"); }
    void OnLastReference() override {
        log_.push_back(name_ + " destroyed");
        // Frees the object itself, so every Probe must be created with new and never be deleted by
        // the test.
        delete this;
    }

  private:
    std::vector<std::string>& log_;
    std::string name_;
};

// A link's target is resolved again when it is used, so Alias reaches the device through the USB
// link even though its target is spelled in another case.
TEST(ObjectManager, ResolvesNamesThroughLinksWithoutRegardToCase) {
    std::vector<std::string> log;
    ObjectManager objects;
    auto* device = new Probe(log, "device");
    ASSERT_EQ(objects.Insert(u"\\Device\\Widget0", *device), STATUS_SUCCESS);
    ASSERT_EQ(objects.CreateSymbolicLink(u"\\??\\USB#Widget#{abc}", u"\\Device\\Widget0"),
              STATUS_SUCCESS);
    ASSERT_EQ(objects.CreateSymbolicLink(u"\\??\\Alias", u"\\??\\usb#widget#{ABC}"),
              STATUS_SUCCESS);
    ASSERT_EQ(objects.CreateSymbolicLink(u"\\??\\LoopA", u"\\??\\LoopB"), STATUS_SUCCESS);
    ASSERT_EQ(objects.CreateSymbolicLink(u"\\??\\LoopB", u"\\??\\LoopA"), STATUS_SUCCESS);
    // The same name in other letter cases collides, so names compare without regard to case.
    EXPECT_EQ(objects.Insert(u"\\DEVICE\\widget0", *device), STATUS_OBJECT_NAME_COLLISION);

    struct Case {
        std::u16string path;
        Object* object;
        std::u16string remainder;
    };
    // Each row gives a path, the object it should resolve to and the part of the path left over
    // after that object's name, for its driver to read.
    const Case cases[] = {
        {u"\\Device\\Widget0", device, u""},
        {u"\\device\\WIDGET0\\pin", device, u"\\pin"},  // the rest reaches the driver
        {u"\\??\\USB#Widget#{abc}\\GLOBAL", device, u"\\GLOBAL"},
        {u"\\??\\Alias\\GLOBAL\\x", device, u"\\GLOBAL\\x"},  // a link to a link
        {u"\\Device\\Widget01", nullptr, u""},                // a longer name is another name
        {u"\\??\\LoopA", nullptr, u""},                       // a loop names nothing
        {u"\\", nullptr, u""},
    };
    for (const Case& c : cases) {
        const ObjectManager::Resolved resolved = objects.Resolve(c.path);
        EXPECT_EQ(resolved.object, c.object) << Utf16ToUtf8(c.path);
        EXPECT_EQ(resolved.remainder, c.remainder) << Utf16ToUtf8(c.path);
    }
    EXPECT_EQ(objects.NamesIn(u"\\??").size(), 4u);

    EXPECT_TRUE(objects.Remove(u"\\device\\widget0"));
    // Alias now leads through the USB link to a name that is gone.
    EXPECT_EQ(objects.Resolve(u"\\??\\Alias").object, nullptr) << "a dangling link names nothing";
    EXPECT_TRUE(log.empty()) << "the creator still holds its reference";
    // No handle was ever opened, so only the destruction is logged and there is no "last handle"
    // entry.
    device->Dereference();
    EXPECT_EQ(log, std::vector<std::string>{"device destroyed"});
}

// Handles are multiples of 4, so the two low bits can carry tags that Lookup and Close strip
// before finding the entry.
TEST(HandleTable, ClosesOnceAndIgnoresTagBits) {
    std::vector<std::string> log;
    auto* probe = new Probe(log, "probe");
    {
        HandleTable table;
        const HANDLE first = table.Insert(*probe);
        const HANDLE second = table.Insert(*probe);
        probe->Dereference();  // the table's handles keep it
        EXPECT_EQ(reinterpret_cast<ULONG_PTR>(first) % 4, 0u);
        const HANDLE tagged = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(first) | 1);
        EXPECT_EQ(table.Lookup(tagged), probe);
        // The tagged form names the same entry as first, so this closes first.
        EXPECT_TRUE(table.Close(tagged));
        EXPECT_FALSE(table.Close(first)) << "closed already";
        EXPECT_EQ(table.Lookup(first), nullptr);
        // The second handle still holds the probe, so nothing has been logged yet.
        EXPECT_TRUE(log.empty());
        EXPECT_TRUE(table.Close(second));
        // Closing the last handle notifies first, and only then is the last reference dropped.
        EXPECT_EQ(log, (std::vector<std::string>{"probe last handle", "probe destroyed"}));
        EXPECT_FALSE(table.Close(nullptr));
    }
}

class ProcessTest : public testing::KernelTest {};

TEST_F(ProcessTest, EndingAProcessClosesItsHandlesAndSignalsIt) {
    std::vector<std::string> log;
    Process& process = objects_.NewProcess("player.exe");
    EXPECT_NE(process.Id(), objects_.System().Id());
    EXPECT_EQ(objects_.FindProcess(process.Id()), &process);
    auto* probe = new Probe(log, "probe");
    process.Handles().Insert(*probe);
    probe->Dereference();
    // End runs inside RunOk because the header requires it to run in a thread of the machine.
    RunOk([&] {
        KEVENT* ended = static_cast<KEVENT*>(process.AsWaitable());
        process.End(3);
        EXPECT_TRUE(ended->signaled);
    });
    EXPECT_EQ(process.ExitCode(), 3u);
    // Ending the process emptied its handle table, which released the probe.
    EXPECT_EQ(process.Handles().Count(), 0u);
    EXPECT_EQ(log, (std::vector<std::string>{"probe last handle", "probe destroyed"}));
}

}  // namespace
}  // namespace platform
