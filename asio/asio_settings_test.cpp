/*
 * Tests the settings functions against the registry of a simulated machine: each body runs inside
 * Machine::Run, values are planted and read back directly under the full settings path, and fresh
 * status blocks come from InitializeStatusBlock. The cases cover a missing key, mistyped and short
 * values, the first loader winning, what each save writes, per-user separation through a caller
 * resolver, and the checks made on the control panel folder.
 */
#include "asio/asio_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/machine/machine.h"
#include "platform/registry/win_registry.h"

namespace {

using platform::Machine;
using platform::RegistryCaller;

// The parent and settings keys as one path, which the helpers open in a single step while the code
// under test opens them in two.
constexpr char kKey[] = "Software\\ASIO\\Kaldrit_Hi-Fi";
// Two user SIDs; ActAs switches the registry's caller between them, so each one sees its own
// HKEY_CURRENT_USER.
constexpr char kAlice[] = "S-1-5-21-1000-1001";
constexpr char kBob[] = "S-1-5-21-1000-1002";

class AsioSettingsTest : public ::testing::Test {
  protected:
    // Runs the body inside the machine, so its registry calls reach the simulated registry; a
    // failed run fails the test and prints the outcome.
    void Inside(std::function<void()> body) {
        const platform::RunOutcome outcome = machine_.Run(std::move(body));
        ASSERT_TRUE(outcome.Ok()) << outcome;
    }
    // Later registry calls are made as `userSid`.
    void ActAs(std::string userSid) {
        // The lambda holds its own copy of the SID, so the SID stays valid after ActAs returns.
        machine_.registry().SetCallerResolver(
            [userSid] { return RegistryCaller{.userSid = userSid}; });
    }
    // Creates the whole path at once and stores raw bytes, so a test can plant a value of any type
    // or size.
    static void SetValue(const char* name, DWORD type, const void* data, DWORD size) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    static void SetDword(const char* name, DWORD value) {
        SetValue(name, REG_DWORD, &value, sizeof(value));
    }
    // Passes no type pointer, so any value of up to four bytes is returned; nullopt when the key
    // or the value is missing.
    static std::optional<DWORD> GetDword(const char* name) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        DWORD value = 0;
        DWORD size = sizeof(value);
        const LSTATUS status =
            RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(key);
        return status == ERROR_SUCCESS ? std::optional<DWORD>(value) : std::nullopt;
    }
    // Zeroed with the magic set: valid, unowned, settings not loaded.
    static AsioStatusBlock FreshBlock() {
        AsioStatusBlock block;
        InitializeStatusBlock(&block);
        return block;
    }

    Machine machine_;
};

TEST_F(AsioSettingsTest, WithoutTheKeyTheDriverLoadsNothingAndThePanelTakesTheDefaults) {
    Inside([] {
        AsioStatusBlock block = FreshBlock();
        // Without the key the driver returns no rate and leaves the loaded flag clear.
        EXPECT_EQ(LoadAsioSettings(&block), std::nullopt) << "the driver's rate stays as it is";
        EXPECT_EQ(block.settingsLoaded, 0u);
        EXPECT_EQ(block.changed, 0u);

        // The panel's load still fills the block, from the defaults.
        LoadAsioSettingsForPanel(&block);
        EXPECT_EQ(block.settingsLoaded, 1u);
        EXPECT_EQ(block.bufferSize100us, 100u) << "10 ms";
        EXPECT_EQ(block.bitsPerSample, 16u);
        EXPECT_EQ(block.supportedRateMask, 2u);
        EXPECT_EQ(block.supportedBitDepthMask, 2u);
        EXPECT_EQ(block.changed, 0u) << "the panel loads without announcing";
    });
}

TEST_F(AsioSettingsTest, TheDriverLoadsStoredValuesAndDefaultsForMissingOrMistypedOnes) {
    Inside([] {
        SetDword("BufferSize", 1000);                // the installer's 100 ms
        // Three bytes: the two digits and the terminator.
        SetValue("BitsPerSample", REG_SZ, "24", 3);  // a string is no DWORD
        const BYTE shortDword[2] = {14, 0};          // two bytes are no DWORD
        SetValue("SupporBitsPerSample", REG_DWORD, shortDword, sizeof(shortDword));
        AsioStatusBlock block = FreshBlock();
        EXPECT_EQ(LoadAsioSettings(&block), 44100u) << "SampleRate missing";
        EXPECT_EQ(block.bufferSize100us, 1000u);
        EXPECT_EQ(block.bitsPerSample, 16u);
        EXPECT_EQ(block.supportedRateMask, 2u);
        EXPECT_EQ(block.supportedBitDepthMask, 2u);
        EXPECT_EQ(block.settingsLoaded, 1u);
        EXPECT_EQ(block.changed, 1u);

        SetDword("SampleRate", 96000);
        SetDword("BufferSize", 30);
        // Cleared so the check below can show that the second load does not announce.
        block.changed = 0;
        EXPECT_EQ(LoadAsioSettings(&block), 96000u) << "init reads the rate again";
        EXPECT_EQ(block.bufferSize100us, 1000u) << "the block keeps what it was given first";
        EXPECT_EQ(block.changed, 0u);

        AsioStatusBlock foreign = FreshBlock();
        // A zero magic makes the block invalid, so only the rate is read.
        foreign.magic = 0;
        EXPECT_EQ(LoadAsioSettings(&foreign), 96000u);
        EXPECT_EQ(foreign.settingsLoaded, 0u) << "a block without the magic is left alone";
        EXPECT_EQ(LoadAsioSettings(nullptr), 96000u) << "no block: the rate alone";
    });
}

TEST_F(AsioSettingsTest, TheDriverSavesTheRateAlwaysAndTheBlockSettingsOnceLoaded) {
    Inside([] {
        AsioStatusBlock block = FreshBlock();
        // The block is not loaded yet, so only SampleRate is written.
        ASSERT_TRUE(SaveAsioSettings(&block, 88200)) << "creates the keys";
        EXPECT_EQ(GetDword("SampleRate"), 88200u);
        EXPECT_EQ(GetDword("BufferSize"), std::nullopt) << "nothing loaded, nothing to save";

        // Loads the defaults, since the first save wrote no settings; the two user writes then
        // replace two of them before the save.
        LoadAsioSettingsForPanel(&block);
        WriteUserBufferSize(&block, 50);
        WriteUserBitsPerSample(&block, 24);
        ASSERT_TRUE(SaveAsioSettings(&block, 44100));
        EXPECT_EQ(GetDword("SampleRate"), 44100u);
        EXPECT_EQ(GetDword("BufferSize"), 50u);
        EXPECT_EQ(GetDword("BitsPerSample"), 24u);
        // The masks come from their defaults and are saved unchanged.
        EXPECT_EQ(GetDword("SupportSampleRate"), 2u);
        EXPECT_EQ(GetDword("SupporBitsPerSample"), 2u);
    });
}

TEST_F(AsioSettingsTest, ThePanelSavesOnlyTheUsersTwoChoicesAndOnlyOnceLoaded) {
    Inside([] {
        AsioStatusBlock block = FreshBlock();
        // Fails before any key is created, so nothing exists to read back.
        EXPECT_FALSE(SaveAsioSettingsForPanel(&block));
        EXPECT_EQ(GetDword("BufferSize"), std::nullopt);

        LoadAsioSettingsForPanel(&block);
        WriteUserBufferSize(&block, 300);
        ASSERT_TRUE(SaveAsioSettingsForPanel(&block));
        EXPECT_EQ(GetDword("BufferSize"), 300u);
        EXPECT_EQ(GetDword("BitsPerSample"), 16u);
        // The panel never writes the rate or the masks.
        EXPECT_EQ(GetDword("SampleRate"), std::nullopt);
        EXPECT_EQ(GetDword("SupportSampleRate"), std::nullopt);
    });
}

TEST_F(AsioSettingsTest, EachUserKeepsTheirOwnSettings) {
    // Captures this so the body can call ActAs.
    Inside([this] {
        ActAs(kAlice);
        AsioStatusBlock alices = FreshBlock();
        LoadAsioSettingsForPanel(&alices);
        WriteUserBufferSize(&alices, 30);
        ASSERT_TRUE(SaveAsioSettings(&alices, 48000));

        ActAs(kBob);
        AsioStatusBlock bobs = FreshBlock();
        // The second user's hive is empty, even though the first user has just saved.
        EXPECT_EQ(LoadAsioSettings(&bobs), std::nullopt) << "Bob has no settings yet";
        LoadAsioSettingsForPanel(&bobs);
        WriteUserBufferSize(&bobs, 500);
        ASSERT_TRUE(SaveAsioSettings(&bobs, 192000));

        ActAs(kAlice);
        AsioStatusBlock again = FreshBlock();
        EXPECT_EQ(LoadAsioSettings(&again), 48000u);
        EXPECT_EQ(again.bufferSize100us, 30u);
        ActAs(kBob);
        // A fresh block, since the old one's set loaded flag would keep its earlier values.
        again = FreshBlock();
        EXPECT_EQ(LoadAsioSettings(&again), 192000u);
        EXPECT_EQ(again.bufferSize100us, 500u);
    });
}

TEST_F(AsioSettingsTest, TheControlPanelFolderMustBeAStringThatFitsAPath) {
    Inside([] {
        EXPECT_EQ(ReadControlPanelFolder(), std::nullopt) << "no key";
        const std::string folder = "C:\\Program Files\\Kaldrit\\";
        // size + 1 stores the terminating zero along with the string.
        SetValue("ASIOCPL", REG_SZ, folder.c_str(), static_cast<DWORD>(folder.size() + 1));
        EXPECT_EQ(ReadControlPanelFolder(), folder);

        const std::string tooLong(300, 'x');
        // 301 bytes exceed the 260-byte buffer, so the query fails.
        SetValue("ASIOCPL", REG_SZ, tooLong.c_str(), static_cast<DWORD>(tooLong.size() + 1));
        EXPECT_EQ(ReadControlPanelFolder(), std::nullopt);
        const std::string unterminated(260, 'y');
        // REG_BINARY fails the type check before any terminator is looked for.
        SetValue("ASIOCPL", REG_BINARY, unterminated.data(), 260);
        EXPECT_EQ(ReadControlPanelFolder(), std::nullopt) << "not a string";
        // A DWORD fails the REG_SZ check as well.
        SetDword("ASIOCPL", 7);
        EXPECT_EQ(ReadControlPanelFolder(), std::nullopt);
    });
}

}  // namespace
