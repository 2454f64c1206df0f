/*
 * Tests the kernel registry routines the way a driver calls them inside a RegistryTest machine.
 * The tests cover opens by full path and relative to a root handle, creation dispositions, value
 * and key queries at each buffer length around the fixed header, and the status codes for
 * malformed paths, bad handles and deleted keys. They also cover the IRQL verifier stop and GUID
 * string formatting. Small helpers build the OBJECT_ATTRIBUTES and DWORD writes, and most test
 * bodies run through Inside.
 */
#include "platform/registry/zw_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"
#include "platform/registry/registry_fixture.h"

namespace platform {
namespace {

// None of this path exists beforehand, so opening it with create must make each missing key along
// the way.
constexpr char16_t kDriverKey[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
    u"{4d36e96c-e325-11ce-bfc1-08002be10318}\\0000";

// Opens an absolute path with no root handle. A failure is recorded with the path, but the test
// continues with whatever handle came back.
HANDLE OpenPath(const std::u16string& path, ACCESS_MASK access = KEY_ALL_ACCESS) {
    UNICODE_STRING name = Us(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    HANDLE key = nullptr;
    const NTSTATUS status = ZwOpenKey(&key, access, &attributes);
    EXPECT_EQ(Nt(status), Nt(STATUS_SUCCESS)) << Utf16ToUtf8(path);
    return key;
}

// The name is resolved relative to root, and the disposition is passed back to the caller.
NTSTATUS CreateBelow(HANDLE root, const std::u16string& name, HANDLE* key, ULONG* disposition) {
    UNICODE_STRING us = Us(name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root,
                               nullptr);
    return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                       disposition);
}

// Writes the four bytes of value as REG_DWORD.
NTSTATUS SetDword(HANDLE key, const std::u16string& name, ULONG value) {
    UNICODE_STRING us = Us(name);
    return ZwSetValueKey(key, &us, 0, REG_DWORD, &value, sizeof value);
}

using RegistryKernelView = RegistryTest;

// The driver's settings round trip: the driver key opened by full path, its
// "Settings" subkey created relative to it, a DWORD written and read back through
// the size probe the driver does.
TEST_F(RegistryKernelView, SettingsSubkeyIsCreatedOnceAndHoldsTheValue) {
    Inside([] {
        HANDLE driverKey = nullptr;
        ULONG disposition = 0;
        ASSERT_EQ(
            Nt(OpenRegistryKeyByPath(kDriverKey, KEY_ALL_ACCESS, true, &driverKey, &disposition)),
            Nt(STATUS_SUCCESS));
        // The whole path was new, so the deepest key reports that it was created.
        EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);

        HANDLE settings = nullptr;
        ASSERT_EQ(Nt(CreateBelow(driverKey, u"Settings", &settings, &disposition)),
                  Nt(STATUS_SUCCESS));
        EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
        ASSERT_EQ(Nt(SetDword(settings, u"DacVol_0", 0xFFF58000)), Nt(STATUS_SUCCESS));
        EXPECT_EQ(Nt(ZwClose(settings)), Nt(STATUS_SUCCESS));

        // Again, in another case: the same key, opened.
        ASSERT_EQ(Nt(CreateBelow(driverKey, u"SETTINGS", &settings, &disposition)),
                  Nt(STATUS_SUCCESS));
        // Key and value names match without case, so SETTINGS finds Settings and dacvol_0 finds
        // DacVol_0.
        EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
        UNICODE_STRING name = Us(u"dacvol_0");
        ULONG needed = 0;
        // The driver's size probe: a null buffer and length 0 give TOO_SMALL while still filling
        // in needed.
        EXPECT_EQ(
            Nt(ZwQueryValueKey(settings, &name, KeyValuePartialInformation, nullptr, 0, &needed)),
            Nt(STATUS_BUFFER_TOO_SMALL));
        // This is the 12-byte fixed part plus the 4 bytes of the DWORD.
        ASSERT_EQ(needed, 16u);
        std::vector<unsigned char> buffer(needed);
        ASSERT_EQ(Nt(ZwQueryValueKey(settings, &name, KeyValuePartialInformation, buffer.data(),
                                     needed, &needed)),
                  Nt(STATUS_SUCCESS));
        const auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
        EXPECT_EQ(info->Type, REG_DWORD);
        EXPECT_EQ(info->DataLength, 4u);
        ULONG value = 0;
        std::memcpy(&value, info->Data, 4);
        EXPECT_EQ(value, 0xFFF58000u);
        EXPECT_EQ(Nt(ZwClose(settings)), Nt(STATUS_SUCCESS));
        EXPECT_EQ(Nt(ZwClose(driverKey)), Nt(STATUS_SUCCESS));
    });
    // Checked after Inside returns, so a handle left open on any path fails here.
    EXPECT_EQ(registry().OpenHandleCount(), 0u);
}

// Buffer lengths around the fixed part (12 bytes) and the whole answer (12 + 4).
TEST_F(RegistryKernelView, ValueQueryAnswersEachBufferLengthAsWindowsDoes) {
    // Each case gives a buffer length, the status expected for it, and whether the header and the
    // data should have reached the buffer.
    struct Case {
        ULONG length;
        NTSTATUS status;
        bool headerWritten;
        bool dataWritten;
    };
    const Case cases[] = {
        {0, STATUS_BUFFER_TOO_SMALL, false, false},   // the driver's size probe
        {11, STATUS_BUFFER_TOO_SMALL, false, false},  // one byte short of the fixed part
        {12, STATUS_BUFFER_OVERFLOW, true, false},    // fixed part only: type and length
        {15, STATUS_BUFFER_OVERFLOW, true, false},    // data never comes in part
        {16, STATUS_SUCCESS, true, true},             // exactly enough
        {64, STATUS_SUCCESS, true, true},
    };
    Inside([&] {
        HANDLE key = OpenPath(u"\\Registry\\Machine\\SOFTWARE");
        ASSERT_EQ(Nt(SetDword(key, u"VOLUME", 252)), Nt(STATUS_SUCCESS));
        UNICODE_STRING name = Us(u"VOLUME");
        for (const Case& c : cases) {
            // A guard pattern, longer than any length asked, shows every byte written.
            std::vector<unsigned char> buffer(80, 0xCC);
            ULONG result = 0;
            EXPECT_EQ(Nt(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(),
                                         c.length, &result)),
                      Nt(c.status))
                << c.length;
            // ResultLength is the whole size for every length, the probes included.
            EXPECT_EQ(result, 16u) << c.length;
            ULONG type = 0, dataLength = 0, data = 0;
            // Type sits at offset 4 and DataLength at 8, after TitleIndex; Data starts at 12.
            std::memcpy(&type, buffer.data() + 4, 4);
            std::memcpy(&dataLength, buffer.data() + 8, 4);
            std::memcpy(&data, buffer.data() + 12, 4);
            // Against the 0xCC fill, the header reads as REG_DWORD with length 4 only if it was
            // actually written.
            EXPECT_EQ(type == REG_DWORD && dataLength == 4, c.headerWritten) << c.length;
            EXPECT_EQ(data == 252, c.dataWritten) << c.length;
            // Nothing is written past what the answer holds: no part of the data, no byte
            // past the buffer.
            const std::size_t answered = c.dataWritten ? 16 : c.headerWritten ? 12 : 0;
            for (std::size_t at = answered; at < buffer.size(); ++at) {
                EXPECT_EQ(buffer[at], 0xCC)
                    << "nothing written past the answer, length " << c.length << ", byte " << at;
            }
        }
        (void)ZwClose(key);
    });
}

// The key's own name (the device's instance name for its hardware key), with a
// last-write time from the machine's clock.
TEST_F(RegistryKernelView, KeyQueryGivesTheOwnNameInPartsAsTheBufferAllows) {
    // The clock is advanced before the key is created, so its last-write time is expected to be 5
    // seconds.
    ASSERT_TRUE(machine_.Advance(5 * kSecond).Ok());
    Inside([] {
        HANDLE key = nullptr;
        ASSERT_EQ(Nt(OpenRegistryKeyByPath(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\"
                                           u"USB\\VID_2E4A&PID_7A31&MI_01\\6&1a2b3c&0&0001",
                                           KEY_ALL_ACCESS, true, &key)),
                  Nt(STATUS_SUCCESS));
        const std::u16string name = u"6&1a2b3c&0&0001";
        // The 16-byte header plus two bytes per character: 16 + 15 × 2 = 46.
        const ULONG whole = 16 + static_cast<ULONG>(name.size() * 2);
        struct Case {
            ULONG length;
            NTSTATUS status;
            ULONG nameCharsCopied;
        };
        // At length 20, the four bytes past the header hold exactly two characters.
        const Case cases[] = {
            {0, STATUS_BUFFER_TOO_SMALL, 0},   // size probe
            {15, STATUS_BUFFER_TOO_SMALL, 0},  // short of the fixed part
            {16, STATUS_BUFFER_OVERFLOW, 0},   // fixed part, no name
            {20, STATUS_BUFFER_OVERFLOW, 2},   // as much of the name as fits
            {whole, STATUS_SUCCESS, static_cast<ULONG>(name.size())},
        };
        for (const Case& c : cases) {
            // The buffer is zero-filled and 8 bytes longer than needed, so the character after the
            // copied ones reads 0 only if nothing more was written.
            std::vector<unsigned char> buffer(whole + 8, 0);
            ULONG result = 0;
            EXPECT_EQ(Nt(ZwQueryKey(key, KeyBasicInformation, buffer.data(), c.length, &result)),
                      Nt(c.status));
            EXPECT_EQ(result, whole);
            // Below 16 bytes no header was written, so there is nothing to inspect.
            if (c.length < 16) continue;
            const auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer.data());
            EXPECT_EQ(info->NameLength, name.size() * 2);
            EXPECT_EQ(info->LastWriteTime.QuadPart, 5 * kSecond);
            EXPECT_EQ(std::u16string(info->Name, c.nameCharsCopied),
                      name.substr(0, c.nameCharsCopied));
            EXPECT_EQ(info->Name[c.nameCharsCopied], 0) << "nothing past what fits";
        }
        (void)ZwClose(key);
    });
}

TEST_F(RegistryKernelView, ErrorsNameWhatIsWrong) {
    Inside([] {
        const HANDLE software = OpenPath(u"\\REGISTRY\\MACHINE\\software");
        HANDLE key = nullptr;
        UNICODE_STRING name;
        OBJECT_ATTRIBUTES attributes;
        // Name and attributes are captured by reference and rebuilt on every attempt, so each
        // case's path and root replace the previous one.
        auto attempt = [&](const std::u16string& path, HANDLE root, bool create) {
            name = Us(path);
            InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, root, nullptr);
            ULONG disposition = 0;
            return create
                       ? ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, &disposition)
                       : ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes);
        };
        struct Case {
            const char* what;
            std::u16string path;
            HANDLE root;
            bool create;
            NTSTATUS status;
        };
        // Each case reaches one early exit. For example, "\Device\Nothing" has more than one
        // component and so gives PATH_NOT_FOUND rather than NAME_NOT_FOUND, and "\Classes" under a
        // root is rejected for its leading backslash.
        const Case cases[] = {
            {"missing key", u"\\Registry\\Machine\\SOFTWARE\\Nobody", nullptr, false,
             STATUS_OBJECT_NAME_NOT_FOUND},
            {"create does not make the keys above", u"\\Registry\\Machine\\SOFTWARE\\A\\B", nullptr,
             true, STATUS_OBJECT_NAME_NOT_FOUND},
            {"relative name without a root", u"Registry\\Machine", nullptr, false,
             STATUS_OBJECT_PATH_SYNTAX_BAD},
            {"absolute name under a root", u"\\Classes", software, false,
             STATUS_OBJECT_PATH_SYNTAX_BAD},
            {"not the registry", u"\\Device\\Nothing", nullptr, false,
             STATUS_OBJECT_PATH_NOT_FOUND},
            {"empty name in the path", u"\\Registry\\Machine\\\\SOFTWARE", nullptr, false,
             STATUS_OBJECT_NAME_INVALID},
            {"root handle never opened", u"Classes", reinterpret_cast<HANDLE>(0x77), false,
             STATUS_INVALID_HANDLE},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(Nt(attempt(c.path, c.root, c.create)), Nt(c.status)) << c.what;
        }

        // A handle opened for reading cannot write; a closed handle is no handle.
        const HANDLE readOnly = OpenPath(u"\\Registry\\Machine\\SOFTWARE", KEY_READ);
        EXPECT_EQ(Nt(SetDword(readOnly, u"x", 1)), Nt(STATUS_ACCESS_DENIED));
        UNICODE_STRING missing = Us(u"missing");
        ULONG result = 0;
        // KEY_READ includes KEY_QUERY_VALUE, so the access check passes and the missing value is
        // what gets reported.
        EXPECT_EQ(Nt(ZwQueryValueKey(readOnly, &missing, KeyValuePartialInformation, nullptr, 0,
                                     &result)),
                  Nt(STATUS_OBJECT_NAME_NOT_FOUND));
        EXPECT_EQ(Nt(ZwDeleteValueKey(software, &missing)), Nt(STATUS_OBJECT_NAME_NOT_FOUND));
        EXPECT_EQ(Nt(ZwClose(readOnly)), Nt(STATUS_SUCCESS));
        // The handle is gone after the first close, so closing it again is refused.
        EXPECT_EQ(Nt(ZwClose(readOnly)), Nt(STATUS_INVALID_HANDLE));
        EXPECT_EQ(Nt(SetDword(readOnly, u"x", 1)), Nt(STATUS_INVALID_HANDLE));

        // A key deleted under an open handle answers so, and cannot grow.
        HANDLE doomed = nullptr;
        ULONG disposition = 0;
        ASSERT_EQ(Nt(CreateBelow(software, u"Doomed", &doomed, &disposition)), Nt(STATUS_SUCCESS));
        // The key is deleted through the Registry directly while doomed stays open, so the handle
        // now points at a deleted key.
        ASSERT_EQ(Nt(Registry::Current().DeleteKey(*Registry::Current().Lookup(doomed)->key)),
                  Nt(STATUS_SUCCESS));
        EXPECT_EQ(Nt(SetDword(doomed, u"x", 1)), Nt(STATUS_KEY_DELETED));
        HANDLE child = nullptr;
        // Doomed serves as RootDirectory here, so ResolveAttributes stops with KEY_DELETED before
        // any walk.
        EXPECT_EQ(Nt(CreateBelow(doomed, u"Child", &child, &disposition)), Nt(STATUS_KEY_DELETED));
        (void)ZwClose(doomed);
        (void)ZwClose(software);
    });
}

// The registry pages: a driver that writes a value holding a spin lock is stopped
// at the call, not when the page is missing much later.
TEST_F(RegistryKernelView, VerifierStopsACallAbovePassiveLevel) {
    // The body runs with machine_.Run rather than Inside, so the fault ends the run and its
    // outcome can be inspected.
    const RunOutcome outcome = machine_.Run([] {
        HANDLE key = OpenPath(u"\\Registry\\Machine\\SOFTWARE");
        // DISPATCH_LEVEL is above PASSIVE_LEVEL, so RequirePassive in ZwSetValueKey reports a
        // violation.
        const KIRQL old = KeRaiseIrqlToDpcLevel();
        (void)SetDword(key, u"DacVol_0", 0);
        KeLowerIrql(old);
        // Reached only if the violation did not stop the call.
        ADD_FAILURE() << "ran on after the violation";
    });
    EXPECT_EQ(outcome.end, RunEnd::kFault) << outcome;
    EXPECT_EQ(machine_.kernel().LastViolation(), Violation::kIrqlMisuse);
    // The report carries the routine name and IRQL name that RequirePassive formats.
    EXPECT_NE(outcome.report.find("ZwSetValueKey at DISPATCH_LEVEL"), std::string::npos) << outcome;
}

TEST_F(RegistryKernelView, GuidStringIsBracedUpperCaseFromPagedPool) {
    Inside([] {
        constexpr GUID kAudio = GuidLiteral("6994ad04-93ef-11d0-a3cc-00a0c9223196");
        UNICODE_STRING text{};
        ASSERT_EQ(Nt(RtlStringFromGUID(kAudio, &text)), Nt(STATUS_SUCCESS));
        EXPECT_EQ(std::u16string(View(text)), u"{6994AD04-93EF-11D0-A3CC-00A0C9223196}");
        // 38 characters at two bytes each; Buffer[38] is the terminator held in the extra WCHAR.
        EXPECT_EQ(text.Length, 76);
        EXPECT_EQ(text.Buffer[38], 0) << "terminated";
        RtlFreeUnicodeString(&text);
        // RtlFreeUnicodeString empties the string after freeing it.
        EXPECT_EQ(text.Buffer, nullptr);
    });
}

}  // namespace
}  // namespace platform
