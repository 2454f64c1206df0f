// The KS client classes against the real driver: a machine with the driver package
// installed and the simulated device plugged in, and a user-mode process that finds
// the filter the way the control panel does and tests formats on its pins.
#include <gtest/gtest.h>

#include <vector>

#include "common/ks_enum_filters.h"
#include "common/ks_trace.h"
#include "driver/ks/installation.h"
#include "platform/ks/ks_topology.h"
#include "platform/machine/machine.h"
#include "sim/device/audio_device.h"
#include "sim/device/default_device.h"

namespace kaldrit {
namespace {

using platform::Hr;

// Builds a two-channel PCM format whose block align is 2 * bits / 8 and whose byte rate is rate
// times that. For example, 24 bits at 48000 Hz gives 6-byte blocks and 288000 bytes a second.
// cbSize stays 0.
WAVEFORMATEX Pcm(WORD bits, DWORD rate) {
    const WORD blockAlign = 2 * bits / 8;
    return {WAVE_FORMAT_PCM, 2, rate, rate * blockAlign, blockAlign, bits, 0};
}

// Each instance of this fixture owns a fresh machine, a simulated device at the USB speed given as
// the parameter, and one user process. So nothing carries over between the two speeds.
class KsClientMachineTest : public ::testing::TestWithParam<platform::UsbSpeed> {
  protected:
    // The driver package is installed from the machine's own context before the device is plugged
    // in. An ASSERT failing here returns only from this helper, so the calling test goes on unless
    // it checks for the failure.
    void Plug() {
        ASSERT_TRUE(
            machine_.Run([&] { kaldrit_setup::InstallDriverPackage(machine_.pnp()); }).Ok());
        const platform::RunOutcome plugged = machine_.PlugUsb(device_);
        ASSERT_TRUE(plugged.Ok()) << plugged;
    }
    // Runs the body inside the process, as a program's own code. A run that does not end Ok fails
    // with its outcome printed.
    void User(std::function<void()> body) {
        const platform::RunOutcome outcome = machine_.RunIn(process_, std::move(body));
        ASSERT_TRUE(outcome.Ok()) << outcome;
    }

    platform::Machine machine_;
    // machine_ is declared before device_ and process_, so it already exists when process_ is
    // created from it.
    sim::AudioDevice device_{sim::AudioDeviceOptions{.speed = GetParam()}};
    platform::Process& process_ = machine_.NewProcess("BrenloHDACPLUI.exe");
};

TEST_P(KsClientMachineTest, TheFilterIsFoundAndItsPinsTakeExactlyTheDevicesFormats) {
    Plug();
    // Reads the device's rates for this speed outside the process body, so the lambda captures
    // only the span.
    const std::span<const ULONG> rates = sim::default_device::SampleRatesHz(GetParam());
    User([&] {
        const GUID categories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
        CKsEnumFilters enumerator;
        // Asking for the audio and render categories together must find the device's one filter.
        ASSERT_EQ(Hr(enumerator.EnumFilters(categories, 2)), Hr(S_OK));
        ASSERT_EQ(enumerator.Filters().Count(), 1u);
        const CKsFilter* found = *enumerator.Filters().begin();
        EXPECT_EQ(found->GetType(), eKsFilterRender);
        EXPECT_EQ(found->RenderSinkPins().Count(), 1u);
        EXPECT_EQ(found->CaptureSinkPins().Count(), 1u);

        HRESULT hr = E_FAIL;
        CKsAudRenFilter render(found->GetSymbolicLink(), "", &hr);
        ASSERT_EQ(Hr(render.Instantiate()), Hr(S_OK));
        ASSERT_EQ(Hr(render.EnumeratePins()), Hr(S_OK));
        ASSERT_EQ(Hr(render.EnumerateNodes()), Hr(S_OK));
        EXPECT_FALSE(render.Nodes().IsEmpty());
        CKsAudCapFilter capture(found->GetSymbolicLink(), "", &hr);
        ASSERT_EQ(Hr(capture.Instantiate()), Hr(S_OK));
        ASSERT_EQ(Hr(capture.EnumeratePins()), Hr(S_OK));

        // The list runs past the rates the device offers at either speed. So each rate and bit
        // depth is checked both ways: taken when offered, refused when not.
        for (ULONG rate :
             {32000u, 44100u, 48000u, 88200u, 96000u, 176400u, 192000u, 352800u, 384000u}) {
            const bool offered = std::find(rates.begin(), rates.end(), rate) != rates.end();
            for (WORD bits : {8, 16, 24, 32}) {
                const WAVEFORMATEX format = Pcm(bits, rate);
                // An offered rate is expected at 16, 24 and 32 bits and never at 8. A rate the
                // device does not offer is refused at every depth.
                const bool expected = offered && bits != 8;
                EXPECT_EQ(render.FindViablePin(&format, kKsFormatAll) != nullptr, expected)
                    << "render " << rate << " Hz " << bits << " bits";
                EXPECT_EQ(capture.FindViablePin(&format, kKsFormatAll) != nullptr, expected)
                    << "capture " << rate << " Hz " << bits << " bits";
            }
        }
    });
}

// The name generator turns the parameter into the suffixes "High" and "Full", so a failure names
// its speed.
INSTANTIATE_TEST_SUITE_P(BothSpeeds, KsClientMachineTest,
                         ::testing::Values(platform::UsbSpeed::kHigh, platform::UsbSpeed::kFull),
                         [](const auto& info) {
                             return info.param == platform::UsbSpeed::kHigh ? "High" : "Full";
                         });

using KsClientNoDeviceTest = KsClientMachineTest;

// Before Plug, no filter exists at all, so enumeration fails with an empty list. After plugging,
// the alias category is what makes it fail.
TEST_P(KsClientNoDeviceTest, NoFilterIsFoundWithoutTheDeviceOrWithoutTheAlias) {
    User([&] {
        const GUID categories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
        CKsEnumFilters enumerator;
        EXPECT_EQ(Hr(enumerator.EnumFilters(categories, 2)), Hr(E_FAIL));
        EXPECT_TRUE(enumerator.Filters().IsEmpty());
    });
    Plug();
    User([&] {
        // The alias failure is written only at the enumeration threshold, so the threshold is
        // raised before the trace is searched.
        KsTraceThresholdScope threshold(kKsTraceEnumeration);
        // An alias category the filter is not registered in.
        const GUID categories[] = {KSCATEGORY_AUDIO, KSNODETYPE_VOLUME};
        CKsEnumFilters enumerator;
        EXPECT_EQ(Hr(enumerator.EnumFilters(categories, 2)), Hr(E_FAIL));
        EXPECT_TRUE(machine_.trace().Contains("Failed to get requested DeviceInterfaceAlias"));
    });
}

// This suite runs with the high-speed device only.
INSTANTIATE_TEST_SUITE_P(HighSpeed, KsClientNoDeviceTest,
                         ::testing::Values(platform::UsbSpeed::kHigh));

}  // namespace
}  // namespace kaldrit
