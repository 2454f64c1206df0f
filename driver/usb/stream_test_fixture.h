// Test-only: the default device with the driver's model built over it, streams opened
// on it, a pin that keeps a stream fed with silence, and the teardown that closes them
// all before the device fixture checks the pool.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "driver/usb/audio_function.h"
#include "driver/usb/stream_format.h"
#include "driver/usb/usb_device_fixture.h"
#include "driver/usb/usb_stream.h"

inline void SleepFor(platform::VirtualTime duration) {
    LARGE_INTEGER interval;
    interval.QuadPart = -duration;
    (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

class StreamTest : public UsbDeviceTest {
  protected:
    // Starts the device and builds the model; inside a running test body.
    void Build() {
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(platform::Nt{AudioFunction::Create(&function_)}, platform::Nt{STATUS_SUCCESS});
        ASSERT_EQ(platform::Nt{function_->Initialise(device)}, platform::Nt{STATUS_SUCCESS});
    }
    // A stream the fixture closes at Finish().
    UsbStream* NewStream() {
        UsbStream* stream = nullptr;
        EXPECT_EQ(platform::Nt{UsbStream::Create(function_, nullptr, nullptr, &stream)},
                  platform::Nt{STATUS_SUCCESS});
        streams_.push_back(stream);
        return stream;
    }
    // Keeps `stream`'s ring topped up with silence every millisecond until Finish().
    void Feed(UsbStream* stream) {
        scheduler_.Spawn("pin", [this, stream] {
            std::vector<std::uint8_t> silence(4 * 480);
            while (!stop_) {
                KIRQL irql;
                KeRaiseIrql(DISPATCH_LEVEL, &irql);
                ULONG taken = 0;
                while (NT_SUCCESS(stream->Write(silence.data(), static_cast<ULONG>(silence.size()),
                                                &taken)) &&
                       taken != 0) {
                }
                KeLowerIrql(irql);
                SleepFor(platform::kMillisecond);
            }
        });
    }
    // Stops and closes every stream, then releases the model.
    void Finish() {
        stop_ = true;
        SleepFor(2 * platform::kMillisecond);
        for (UsbStream* stream : streams_) (void)stream->Stop();
        for (UsbStream* stream : streams_) {
            CloseStreamInterface(stream);
            stream->Release();
        }
        streams_.clear();
        if (function_ != nullptr) function_->Release();
        function_ = nullptr;
    }

    AudioFunction* function_ = nullptr;
    std::vector<UsbStream*> streams_;
    bool stop_ = false;
};
