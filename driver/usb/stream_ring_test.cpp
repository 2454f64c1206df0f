/*
 * Tests a ring of device-width frames that also moves host-width frames, converting between the
 * two sample widths. Allocate(L, channels, deviceBits, hostBits, direction) sets the capacity, the
 * widths and which host call moves data. WriteDevice and ReadDevice move whole device frames.
 * WriteHost takes host bytes on a playback ring, and ReadHost gives host frames on a capture ring,
 * each through SelectConverter. Each test runs its body under RunOk on the kernel fixture, with a
 * RingLock held around the ring calls.
 */
#include "driver/usb/stream_ring.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "platform/kernel/kernel_fixture.h"

namespace platform::testing {
namespace {

using Bytes = std::vector<UCHAR>;

// Byte i is seed + 13·i, cut to a byte: seed 3 gives 3, 16, 29, and so on. Host and device runs
// use different seeds, so a run taken from the wrong side shows up as a mismatch.
Bytes Pattern(std::size_t bytes, UCHAR seed) {
    Bytes out(bytes);
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<UCHAR>(seed + i * 13);
    return out;
}

// Holds a lock around the ring for as long as it lives, as the pin and the USB side
// hold the stream's, so the ring runs at DISPATCH_LEVEL as it does there.
class RingLock {
  public:
    // The ring argument is never touched; only the lock's own lifetime matters. The lock is
    // created fresh here, so it never contends, and acquiring it raises the IRQL to
    // DISPATCH_LEVEL.
    explicit RingLock(StreamRing&) {
        KeInitializeSpinLock(&lock_);
        KeAcquireSpinLock(&lock_, &old_);
    }
    // Restores the IRQL saved in old_ at construction.
    ~RingLock() { KeReleaseSpinLock(&lock_, old_); }

  private:
    KSPIN_LOCK lock_;
    KIRQL old_;
};

using StreamRingTest = KernelTest;

// Table-driven: each step writes or reads, then checks the counts.
TEST_F(StreamRingTest, OccupancyAtTheEdges) {
    // L = 4: five slots. Each step writes (+) or reads (-) device frames; the counts
    // after it are what the ring must show, and what a read gives is the oldest frames
    // written, in order, however often the ring went round.
    const struct Step {
        const char* what;
        int frames;
        ULONG available, free;
    } steps[] = {
        {"reset", 0, 0, 4},
        {"partly filled", +2, 2, 2},
        {"full, the write back at slot 0", +2, 4, 0},
        {"a write to a full ring takes nothing", +1, 4, 0},
        {"three read", -3, 1, 3},
        {"the write wraps", +2, 3, 1},
        {"full again, wrapped", +1, 4, 0},
        {"the read wraps", -3, 1, 3},
        {"empty after wrapping", -1, 0, 4},
        {"a read from an empty ring gives nothing", -1, 0, 4},
        {"round once more", +4, 4, 0},
        {"and out", -4, 0, 4},
    };
    RunOk([&] {
        StreamRing ring;
        // Capacity 4 with stereo 16-bit frames on both sides, so DeviceBytesPerFrame is 2·16/8 =
        // 4.
        ASSERT_EQ(ring.Allocate(4, 2, 16, 16, StreamDirection::kPlayback), STATUS_SUCCESS);
        RingLock lock(ring);
        const ULONG frameBytes = ring.DeviceBytesPerFrame();
        // Frame n carries n in its first byte.
        UCHAR written = 0, read = 0;
        // Sets only the first byte of each frame, numbering from `written`. Because `written`
        // moves on only by what was stored, a refused write uses up no numbers. For example, after
        // the ring fills with frames 0–3, the refused write stores 0 frames, and "the write wraps"
        // then sends frames 4 and 5.
        auto frames = [&](ULONG count) {
            Bytes bytes(count * frameBytes);
            for (ULONG i = 0; i < count; ++i)
                bytes[i * frameBytes] = static_cast<UCHAR>(written + i);
            return bytes;
        };
        for (const Step& step : steps) {
            const ULONG before = ring.FramesAvailable();
            if (step.frames > 0) {
                const Bytes next = frames(step.frames);
                const ULONG stored = ring.WriteDevice(next.data(), step.frames);
                // The returned count must equal the growth in FramesAvailable, so a partial write
                // reports exactly what it kept.
                EXPECT_EQ(stored, ring.FramesAvailable() - before) << step.what;
                written = static_cast<UCHAR>(written + stored);
            } else if (step.frames < 0) {
                Bytes sink(-step.frames * frameBytes);
                const ULONG taken = ring.ReadDevice(sink.data(), -step.frames);
                EXPECT_EQ(taken, before - ring.FramesAvailable()) << step.what;
                // `read` moves on once for every frame taken, so first bytes that count up with no
                // gap prove FIFO order across every wrap.
                for (ULONG i = 0; i < taken; ++i, ++read) {
                    EXPECT_EQ(sink[i * frameBytes], read) << step.what << ", frame " << i;
                }
            }
            EXPECT_EQ(ring.FramesAvailable(), step.available) << step.what;
            EXPECT_EQ(ring.FreeFrames(), step.free) << step.what;
        }
        // A reset empties the ring wherever it stood: what is written next is read next.
        ASSERT_EQ(ring.WriteDevice(frames(2).data(), 2), 2u);
        ring.Reset();
        EXPECT_EQ(ring.FramesAvailable(), 0u);
        EXPECT_EQ(ring.FreeFrames(), 4u);
        // The loop used frame numbers 0–10 and the two frames before the reset used 11 and 12.
        // Frames from 40 on therefore cannot be confused with anything left behind.
        written = 40;
        ASSERT_EQ(ring.WriteDevice(frames(3).data(), 3), 3u);
        Bytes sink(3 * frameBytes);
        ASSERT_EQ(ring.ReadDevice(sink.data(), 3), 3u);
        for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(sink[i * frameBytes], 40 + i) << "after the reset";
    });
}

// Host frames cross the end of the ring in two pieces, each converted on its own;
// the result must be exactly the conversion of the whole run in one piece.
TEST_F(StreamRingTest, WrappedHostTransfersMatchOneUnwrappedConversion) {
    // Every pairing of 16, 24 and 32 bits, including the equal-width ones that copy bytes
    // unchanged.
    const struct {
        ULONG deviceBits, hostBits;
    } formats[] = {{24, 16}, {32, 16}, {16, 24}, {32, 24}, {16, 32},
                   {24, 32}, {16, 16}, {24, 24}, {32, 32}};
    constexpr ULONG kCapacity = 9;  // ten slots
    constexpr ULONG kChannels = 2;
    constexpr ULONG kFrames = 7;  // after 6 frames passed through: slots 7, 8, 9, 0, 1, 2, 3
    RunOk([&] {
        for (const auto& format : formats) {
            SCOPED_TRACE(::testing::Message()
                         << "device " << format.deviceBits << ", host " << format.hostBits);
            // Bytes per frame on each side; for example, stereo 24-bit is 6 bytes.
            const ULONG host = kChannels * format.hostBits / 8;
            const ULONG device = kChannels * format.deviceBits / 8;
            // The converters count samples, not frames: 7 frames × 2 channels = 14.
            const ULONG samples = kFrames * kChannels;
            const Bytes hostFrames = Pattern(kFrames * host, 3);
            const Bytes deviceFrames = Pattern(kFrames * device, 5);
            // What one conversion of the whole run gives; equal widths: the bytes as
            // they are.
            Bytes toDevice = hostFrames;
            Bytes toHost = deviceFrames;
            if (format.deviceBits != format.hostBits) {
                toDevice.assign(kFrames * device, 0);
                toHost.assign(kFrames * host, 0);
                // SelectConverter(source bits, destination bits) returns a function called as
                // (destination, source, samples).
                SelectConverter(format.hostBits, format.deviceBits)(toDevice.data(),
                                                                    hostFrames.data(), samples);
                SelectConverter(format.deviceBits, format.hostBits)(toHost.data(),
                                                                    deviceFrames.data(), samples);
            }
            // The filler only advances the ring's positions; its value is never checked.
            const Bytes filler(6 * device, 0x5A);
            Bytes scratch(6 * device);

            StreamRing playback;
            ASSERT_EQ(playback.Allocate(kCapacity, kChannels, format.deviceBits, format.hostBits,
                                        StreamDirection::kPlayback),
                      STATUS_SUCCESS);
            EXPECT_EQ(playback.WidthsDiffer(), format.deviceBits != format.hostBits);
            StreamRing capture;
            ASSERT_EQ(capture.Allocate(kCapacity, kChannels, format.deviceBits, format.hostBits,
                                       StreamDirection::kCapture),
                      STATUS_SUCCESS);
            // Taken after both Allocate calls, so the count that follows covers only the frame
            // moves.
            const std::uint64_t allocations = kernel_.pool().TotalAllocations();
            {
                RingLock lock(playback);
                // Writing and then reading six device frames moves both positions without any
                // conversion, so the host transfer that follows has to cross the end of the ring.
                ASSERT_EQ(playback.WriteDevice(filler.data(), 6), 6u);
                ASSERT_EQ(playback.ReadDevice(scratch.data(), 6), 6u);
                // WriteHost takes and returns a byte count, whereas ReadHost below takes and
                // returns frames.
                EXPECT_EQ(playback.WriteHost(hostFrames.data(), kFrames * host), kFrames * host);
                Bytes stored(kFrames * device);
                EXPECT_EQ(playback.ReadDevice(stored.data(), kFrames), kFrames);
                EXPECT_EQ(stored, toDevice);
            }
            {
                RingLock lock(capture);
                ASSERT_EQ(capture.WriteDevice(filler.data(), 6), 6u);
                // The test expects a null destination still to count six frames as taken, emptying
                // the ring before the wrapped write.
                ASSERT_EQ(capture.ReadHost(nullptr, 6), 6u);
                ASSERT_EQ(capture.WriteDevice(deviceFrames.data(), kFrames), kFrames);
                Bytes delivered(kFrames * host);
                EXPECT_EQ(capture.ReadHost(delivered.data(), kFrames), kFrames);
                EXPECT_EQ(delivered, toHost);
            }
            EXPECT_EQ(kernel_.pool().TotalAllocations(), allocations)
                << "moving frames allocates nothing";
        }
    });
}

TEST_F(StreamRingTest, AFullRingTakesOnlyWhatFits) {
    RunOk([&] {
        // Playback, 16-bit host into 24-bit stereo device frames: 4 host bytes each.
        StreamRing playback;
        // Capacity 5, with 6-byte device frames and 4-byte host frames.
        ASSERT_EQ(playback.Allocate(5, 2, 24, 16, StreamDirection::kPlayback), STATUS_SUCCESS);
        StreamRing capture;
        ASSERT_EQ(capture.Allocate(5, 2, 24, 16, StreamDirection::kCapture), STATUS_SUCCESS);
        RingLock playbackLock(playback);
        RingLock captureLock(capture);

        const Bytes host = Pattern(8 * 4, 7);
        // 11 bytes are 2 frames plus 3 bytes; the 3 trailing bytes are left untaken, so 8 comes
        // back.
        EXPECT_EQ(playback.WriteHost(host.data(), 2 * 4 + 3), 2u * 4) << "whole frames only";
        // Starts at host frame 2 and offers six frames; only 5 − 2 = 3 slots are free.
        EXPECT_EQ(playback.WriteHost(host.data() + 8, 6 * 4), 3u * 4) << "three more fit";
        EXPECT_EQ(playback.FreeFrames(), 0u);
        EXPECT_EQ(playback.WriteHost(host.data(), 4), 0u);
        // Room for six frames, pre-filled with 0xEE: only five are read, so the last 6 bytes must
        // stay 0xEE, and `expected` is built the same way.
        Bytes device(6 * 6, 0xEE);
        EXPECT_EQ(playback.ReadDevice(device.data(), 6), 5u) << "five were stored";
        Bytes expected(device.size(), 0xEE);
        SelectConverter(16, 24)(expected.data(), host.data(), 5 * 2);
        EXPECT_EQ(device, expected);

        // Capture: of a packet that does not fit, the frames past the free slots are
        // dropped and the frames already waiting stay as they were.
        const Bytes packet = Pattern(7 * 6, 9);
        EXPECT_EQ(capture.WriteDevice(packet.data(), 3), 3u);
        // Offers packet frames 3–6, and only 3 and 4 fit. The ring then holds packet frames 0–4 in
        // one run, which is why `oldest` converts the first five frames of the packet.
        EXPECT_EQ(capture.WriteDevice(packet.data() + 3 * 6, 4), 2u);
        EXPECT_EQ(capture.WriteDevice(packet.data(), 1), 0u);
        Bytes delivered(6 * 4, 0xEE);
        // Six host frames of 4 bytes are asked for and five are given; the last 4 bytes stay 0xEE.
        EXPECT_EQ(capture.ReadHost(delivered.data(), 6), 5u);
        Bytes oldest(delivered.size(), 0xEE);
        SelectConverter(24, 16)(oldest.data(), packet.data(), 5 * 2);
        EXPECT_EQ(delivered, oldest);
    });
}

TEST_F(StreamRingTest, HostSideMovesOnlyInItsDirection) {
    RunOk([&] {
        StreamRing playback;
        // Mono: 3-byte device frames and 2-byte host frames.
        ASSERT_EQ(playback.Allocate(4, 1, 24, 16, StreamDirection::kPlayback), STATUS_SUCCESS);
        StreamRing capture;
        ASSERT_EQ(capture.Allocate(4, 1, 24, 16, StreamDirection::kCapture), STATUS_SUCCESS);
        RingLock playbackLock(playback);
        RingLock captureLock(capture);
        const Bytes frames = Pattern(12, 1);
        Bytes sink(12);
        // WriteHost on a capture ring stores nothing and reports 0 bytes.
        EXPECT_EQ(capture.WriteHost(frames.data(), 4), 0u);
        EXPECT_EQ(capture.FramesAvailable(), 0u);
        // 4 host bytes are two mono 16-bit frames, so two frames become available.
        ASSERT_EQ(playback.WriteHost(frames.data(), 4), 4u);
        // ReadHost on a playback ring gives nothing and leaves both frames in place.
        EXPECT_EQ(playback.ReadHost(sink.data(), 2), 0u);
        EXPECT_EQ(playback.FramesAvailable(), 2u);
    });
}

TEST_F(StreamRingTest, AllocationTakesTaggedPoolAndRefusesWhatItCannotStream) {
    const struct {
        const char* what;
        ULONG frames, channels, deviceBits, hostBits;
        StreamDirection direction;
        NTSTATUS status;
    } cases[] = {
        {"playback 24 from 16", 4800, 2, 24, 16, StreamDirection::kPlayback, STATUS_SUCCESS},
        {"capture 32 to 24", 960, 2, 32, 24, StreamDirection::kCapture, STATUS_SUCCESS},
        {"equal widths", 4800, 2, 16, 16, StreamDirection::kPlayback, STATUS_SUCCESS},
        {"8-bit host", 4800, 2, 16, 8, StreamDirection::kPlayback, STATUS_NOT_SUPPORTED},
        {"8-bit host, capture", 960, 2, 24, 8, StreamDirection::kCapture, STATUS_NOT_SUPPORTED},
        {"no frames", 0, 2, 16, 16, StreamDirection::kPlayback, STATUS_INVALID_PARAMETER},
        {"no channels", 4800, 0, 16, 16, StreamDirection::kPlayback, STATUS_INVALID_PARAMETER},
        {"width not whole bytes", 4800, 2, 20, 16, StreamDirection::kPlayback,
         STATUS_INVALID_PARAMETER},
        {"larger than any byte count", 0x7FFFFFFF, 8, 32, 32, StreamDirection::kPlayback,
         STATUS_INVALID_PARAMETER},
    };
    RunOk([&] {
        Pool& pool = kernel_.pool();
        for (const auto& c : cases) {
            StreamRing ring;
            EXPECT_EQ(ring.Allocate(c.frames, c.channels, c.deviceBits, c.hostBits, c.direction),
                      c.status)
                << c.what;
            // Counted by tag right after Allocate, so only this ring's buffer is included.
            const TagCounters buac = pool.Counters(StreamRing::kPoolTag);
            if (c.status == STATUS_SUCCESS) {
                // L + 1 slots: for 4800 frames of stereo 24-bit that is 4801 × 2 × 3 = 28806
                // bytes. The ull keeps the product from wrapping.
                EXPECT_EQ(buac.bytesOutstanding,
                          (c.frames + 1ull) * c.channels * (c.deviceBits / 8))
                    << c.what << ": L + 1 device frames";
                EXPECT_EQ(ring.Capacity(), c.frames) << c.what;
                EXPECT_EQ(ring.FreeFrames(), c.frames) << c.what;
            } else {
                EXPECT_EQ(buac.bytesOutstanding, 0u) << c.what;
                EXPECT_EQ(ring.FreeFrames(), 0u) << c.what;
            }
            ring.Free();
            EXPECT_EQ(pool.Counters(StreamRing::kPoolTag).bytesOutstanding, 0u) << c.what;
        }
    });
}

TEST_F(StreamRingTest, PoolFailureLeavesAnInertRing) {
    RunOk([&] {
        StreamRing ring;
        ASSERT_EQ(ring.Allocate(8, 2, 16, 16, StreamDirection::kPlayback), STATUS_SUCCESS);
        // Makes every allocation under the ring's tag fail until ClearFailures.
        kernel_.pool().FailTag(StreamRing::kPoolTag);
        // Reallocating a ring that already holds a buffer: the old buffer must be gone even though
        // the new allocation failed.
        EXPECT_EQ(ring.Allocate(4800, 2, 24, 16, StreamDirection::kPlayback),
                  STATUS_INSUFFICIENT_RESOURCES);
        kernel_.pool().ClearFailures();
        EXPECT_EQ(kernel_.pool().Counters(StreamRing::kPoolTag).bytesOutstanding, 0u)
            << "the earlier buffer went back to the pool";
        RingLock lock(ring);
        const Bytes frames = Pattern(16, 1);
        Bytes sink(16);
        // After the failure, every count and every transfer is zero rather than using the released
        // buffer.
        EXPECT_EQ(ring.FreeFrames(), 0u);
        EXPECT_EQ(ring.FramesAvailable(), 0u);
        EXPECT_EQ(ring.WriteHost(frames.data(), 16), 0u);
        EXPECT_EQ(ring.WriteDevice(frames.data(), 4), 0u);
        EXPECT_EQ(ring.ReadDevice(sink.data(), 4), 0u);
    });
}

}  // namespace
}  // namespace platform::testing
