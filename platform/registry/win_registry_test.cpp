/*
 * Tests the Win32 registry functions against a machine whose registry kernel code also sees. Most
 * tests run their body through the fixture's Inside and change who calls with SetCallerResolver
 * between calls; each Reg* call resolves the caller again, so the next call sees the change.
 * KernelRead reads back through the kernel API to show where a Win32 write landed and with which
 * bytes. Table-driven tests loop over cases, and the redirection test gives each case its own
 * Machine so that no case sees keys another one made.
 */
#include "platform/registry/win_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/registry/registry_fixture.h"
#include "platform/registry/zw_registry.h"

namespace platform {
namespace {

// A Win32 error that prints its name when a check fails.
struct Err {
    // Constructors from both LONG and DWORD let an LSTATUS result compare equal to an ERROR_
    // constant and print by name.
    Err(LONG error) : value(static_cast<DWORD>(error)) {}
    Err(DWORD error) : value(error) {}
    DWORD value;
    friend bool operator==(Err, Err) = default;
    friend std::ostream& operator<<(std::ostream& os, Err e) {
        return os << Win32ErrorName(e.value);
    }
};

const BYTE* Bytes(const void* data) {
    return static_cast<const BYTE*>(data);
}

// The raw bytes of a value as the kernel reads them.
std::vector<BYTE> KernelRead(std::u16string_view path, std::u16string_view name, ULONG* type) {
    // Opens the key with KEY_READ through the kernel path and queries twice: first with no buffer
    // to learn the size needed, then into a buffer of that size. A missing key or value gives an
    // empty vector and leaves `*type` unchanged.
    HANDLE key = nullptr;
    if (!NT_SUCCESS(OpenRegistryKeyByPath(path, KEY_READ, false, &key))) return {};
    UNICODE_STRING us = Us(name);
    ULONG needed = 0;
    (void)ZwQueryValueKey(key, &us, KeyValuePartialInformation, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    std::vector<BYTE> data;
    if (NT_SUCCESS(ZwQueryValueKey(key, &us, KeyValuePartialInformation, buffer.data(), needed,
                                   &needed))) {
        const auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
        *type = info->Type;
        data.assign(info->Data, info->Data + info->DataLength);
    }
    (void)ZwClose(key);
    return data;
}

std::vector<BYTE> Utf16Bytes(std::u16string_view text) {
    // Two bytes per UTF-16 unit. The view's length sets how many units are used, including a
    // terminator when the caller counts it.
    std::vector<BYTE> bytes(text.size() * 2);
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

// Creates (or opens) `subKey` with full access; a failure fails the test and gives null.
HKEY Create(HKEY root, const char* subKey, REGSAM flags = 0) {
    // KEY_ALL_ACCESS plus an optional view flag, so a case can pick the 32-bit or 64-bit view and
    // still write.
    HKEY key = nullptr;
    const LSTATUS error = RegCreateKeyExA(root, subKey, 0, nullptr, 0, KEY_ALL_ACCESS | flags,
                                          nullptr, &key, nullptr);
    EXPECT_EQ(Err{error}, Err{ERROR_SUCCESS}) << subKey;
    return key;
}

using RegistryWin32View = RegistryTest;

TEST_F(RegistryWin32View, KernelAndWin32SeeTheSameValues) {
    Inside([] {
        // The kernel writes UTF-16; the ANSI reader gets it converted, the wide one as is.
        HANDLE kernelKey = nullptr;
        ASSERT_EQ(Nt(OpenRegistryKeyByPath(u"\\Registry\\Machine\\SOFTWARE\\Brenlo\\Kaldrit_Hi-Fi",
                                           KEY_ALL_ACCESS, true, &kernelKey)),
                  Nt(STATUS_SUCCESS));
        const std::u16string product =
            u"Kaldrit Hi-Fi Größe";  // ö and ß: 2 bytes each in ANSI (UTF-8)
        UNICODE_STRING name = Us(u"FriendlyName");
        // The size counts the terminator: (19 + 1) * 2 = 40 bytes.
        ASSERT_EQ(
            Nt(ZwSetValueKey(kernelKey, &name, 0, REG_SZ, const_cast<char16_t*>(product.c_str()),
                             static_cast<ULONG>((product.size() + 1) * 2))),
            Nt(STATUS_SUCCESS));
        (void)ZwClose(kernelKey);

        HKEY key = nullptr;
        // Key and value names match regardless of case, as the mixed spellings here show.
        ASSERT_EQ(Err{RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\BRENLO\\kaldrit_hi-fi", 0,
                                    KEY_ALL_ACCESS, &key)},
                  Err{ERROR_SUCCESS});
        char ansi[64] = {};
        DWORD size = sizeof ansi, type = 0;
        ASSERT_EQ(Err{RegQueryValueExA(key, "friendlyname", nullptr, &type,
                                       reinterpret_cast<BYTE*>(ansi), &size)},
                  Err{ERROR_SUCCESS});
        EXPECT_EQ(type, REG_SZ);
        EXPECT_EQ(size, 22u) << "19 characters, two of them two bytes, and the terminator";
        EXPECT_STREQ(ansi, "Kaldrit Hi-Fi Größe");
        char16_t wide[64] = {};
        size = sizeof wide;
        ASSERT_EQ(Err{RegQueryValueExW(key, u"FriendlyName", nullptr, &type,
                                       reinterpret_cast<BYTE*>(wide), &size)},
                  Err{ERROR_SUCCESS});
        // The wide read returns the stored bytes unchanged: 20 units of 2 bytes each.
        EXPECT_EQ(size, 40u);
        EXPECT_EQ(std::u16string(wide), product);

        // The other way: the ANSI writer's string and DWORD reach the kernel as Windows
        // stores them.
        const char path[] = "C:\\Program Files\\Brenlo\\";
        ASSERT_EQ(Err{RegSetValueExA(key, "InstallPath", 0, REG_SZ, Bytes(path), sizeof path)},
                  Err{ERROR_SUCCESS});
        const DWORD volume = 252;
        // A DWORD is not a string type, so its 4 bytes pass through unconverted, and 252 arrives
        // as 252, 0, 0, 0.
        ASSERT_EQ(Err{RegSetValueExA(key, "VOLUME", 0, REG_DWORD, Bytes(&volume), 4)},
                  Err{ERROR_SUCCESS});
        RegCloseKey(key);

        ULONG kernelType = 0;
        // sizeof path is 25, which is 24 characters and the terminator. The A writer converts
        // every byte it is given, so 25 units, 50 bytes, reach the kernel.
        EXPECT_EQ(KernelRead(u"\\Registry\\Machine\\SOFTWARE\\Brenlo\\Kaldrit_Hi-Fi",
                             u"InstallPath", &kernelType),
                  Utf16Bytes(std::u16string_view(u"C:\\Program Files\\Brenlo\\", sizeof path)));
        EXPECT_EQ(kernelType, REG_SZ);
        EXPECT_EQ(KernelRead(u"\\Registry\\Machine\\SOFTWARE\\Brenlo\\Kaldrit_Hi-Fi", u"VOLUME",
                             &kernelType),
                  (std::vector<BYTE>{252, 0, 0, 0}));
    });
}

TEST_F(RegistryWin32View, CurrentUserIsTheCallersHive) {
    Inside([this] {
        // Create and set are separate Reg* calls, each resolving the caller, so the second round
        // lands in the other user's hive.
        auto setBufferSize = [](DWORD value) {
            HKEY key = Create(HKEY_CURRENT_USER, "Software\\ASIO\\Kaldrit_Hi-Fi");
            ASSERT_NE(key, nullptr);
            ASSERT_EQ(Err{RegSetValueExA(key, "BufferSize", 0, REG_DWORD, Bytes(&value), 4)},
                      Err{ERROR_SUCCESS});
            RegCloseKey(key);
        };
        setBufferSize(100);
        // Only the SID is set here, and HKEY_CURRENT_USER now maps to the hive that SID names.
        registry().SetCallerResolver(
            [] { return RegistryCaller{.userSid = "S-1-5-21-1000-1002"}; });
        setBufferSize(200);

        ULONG type = 0;
        // The first write went to the default caller's hive, whose SID the expected path shows.
        EXPECT_EQ(KernelRead(u"\\Registry\\User\\S-1-5-21-1000-1001\\Software\\ASIO\\Kaldrit_Hi-Fi",
                             u"BufferSize", &type),
                  (std::vector<BYTE>{100, 0, 0, 0}));
        EXPECT_EQ(KernelRead(u"\\Registry\\User\\S-1-5-21-1000-1002\\Software\\ASIO\\Kaldrit_Hi-Fi",
                             u"BufferSize", &type),
                  (std::vector<BYTE>{200, 0, 0, 0}));
    });
}

// Where a write through HKEY_LOCAL_MACHINE or HKEY_CLASSES_ROOT lands, for each
// kind of caller and view flag.
TEST_F(RegistryWin32View, ThirtyTwoBitCallersSeeTheirViewOfSoftware) {
    struct Case {
        const char* what;
        bool wow64;
        HKEY root;
        const char* subKey;
        REGSAM flags;
        std::u16string landsAt;
    };
    // Each expected location is a kernel path, so it shows exactly where the redirection put the
    // key.
    const Case cases[] = {
        {"64-bit caller", false, HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenlo\\Kaldrit_Hi-Fi", 0,
         u"\\Registry\\Machine\\SOFTWARE\\Brenlo\\Kaldrit_Hi-Fi"},
        {"32-bit caller", true, HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenlo\\Kaldrit_Hi-Fi", 0,
         u"\\Registry\\Machine\\SOFTWARE\\Wow6432Node\\Brenlo\\Kaldrit_Hi-Fi"},
        {"32-bit caller naming Wow6432Node itself: not twice", true, HKEY_LOCAL_MACHINE,
         "SOFTWARE\\Wow6432Node\\Brenlo\\Kaldrit_Hi-Fi", 0,
         u"\\Registry\\Machine\\SOFTWARE\\Wow6432Node\\Brenlo\\Kaldrit_Hi-Fi"},
        {"32-bit caller asking for the 64-bit view", true, HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\K",
         KEY_WOW64_64KEY, u"\\Registry\\Machine\\SOFTWARE\\ASIO\\K"},
        {"64-bit caller asking for the 32-bit view", false, HKEY_LOCAL_MACHINE, "Software\\ASIO\\K",
         KEY_WOW64_32KEY, u"\\Registry\\Machine\\SOFTWARE\\Wow6432Node\\ASIO\\K"},
        {"policies are shared", true, HKEY_LOCAL_MACHINE,
         "SOFTWARE\\Policies\\Microsoft\\Windows\\DeviceInstall", 0,
         u"\\Registry\\Machine\\SOFTWARE\\Policies\\Microsoft\\Windows\\DeviceInstall"},
        {"32-bit class ids", true, HKEY_CLASSES_ROOT, "CLSID\\{1}\\InprocServer32", 0,
         u"\\Registry\\Machine\\SOFTWARE\\Classes\\Wow6432Node\\CLSID\\{1}\\InprocServer32"},
        {"other classes are shared", true, HKEY_CLASSES_ROOT, ".wav", 0,
         u"\\Registry\\Machine\\SOFTWARE\\Classes\\.wav"},
        {"SYSTEM is not redirected", true, HKEY_LOCAL_MACHINE,
         "SYSTEM\\CurrentControlSet\\Services\\X", 0,
         u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\X"},
        {"the user's software is shared", true, HKEY_CURRENT_USER, "Software\\ASIO\\K", 0,
         u"\\Registry\\User\\S-1-5-21-1000-1001\\Software\\ASIO\\K"},
    };
    // A Machine for each case keeps keys made by one case, such as Wow6432Node, out of the next.
    for (const Case& c : cases) {
        Machine machine;
        // The resolver captures the case by reference, and the case outlives the machine, which is
        // destroyed at the end of each iteration.
        machine.registry().SetCallerResolver([&c] { return RegistryCaller{.wow64 = c.wow64}; });
        const RunOutcome outcome = machine.Run([&c] {
            HKEY key = Create(c.root, c.subKey, c.flags);
            ASSERT_NE(key, nullptr);
            const DWORD one = 1;
            ASSERT_EQ(Err{RegSetValueExA(key, "Marker", 0, REG_DWORD, Bytes(&one), 4)},
                      Err{ERROR_SUCCESS});
            RegCloseKey(key);
            ULONG type = 0;
            // Finding the 4-byte DWORD at the expected kernel path shows that the write landed
            // there.
            EXPECT_EQ(KernelRead(c.landsAt, u"Marker", &type).size(), 4u) << c.what;
            // And the same caller reads it back by the name it used.
            DWORD value = 0, size = 4;
            // Reopening with the same flags must find the key again, so the redirection applies to
            // reads as well as writes.
            ASSERT_EQ(Err{RegOpenKeyExA(c.root, c.subKey, 0, KEY_READ | c.flags, &key)},
                      Err{ERROR_SUCCESS})
                << c.what;
            EXPECT_EQ(Err{RegQueryValueExA(key, "Marker", nullptr, nullptr,
                                           reinterpret_cast<BYTE*>(&value), &size)},
                      Err{ERROR_SUCCESS});
            RegCloseKey(key);
        });
        ASSERT_TRUE(outcome.Ok()) << outcome;
    }
}

// The product settings reader of a 64-bit program on a machine where a 32-bit
// installer wrote the key: the first path is missing, the second is found.
TEST_F(RegistryWin32View, SixtyFourBitReaderFindsThirtyTwoBitInstallerKeyUnderWow6432Node) {
    Inside([this] {
        // A wow64 caller's create under SOFTWARE lands below Wow6432Node.
        registry().SetCallerResolver([] { return RegistryCaller{.wow64 = true}; });
        HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenlo\\Kaldrit_Hi-Fi");
        ASSERT_NE(key, nullptr);
        RegCloseKey(key);
        registry().SetCallerResolver([] { return RegistryCaller{.wow64 = false}; });
        // The 64-bit caller gets no redirection, so the plain path is missing while the explicit
        // Wow6432Node path opens.
        EXPECT_EQ(Err{RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenlo\\Kaldrit_Hi-Fi", 0,
                                    KEY_ALL_ACCESS, &key)},
                  Err{ERROR_FILE_NOT_FOUND});
        EXPECT_EQ(
            Err{RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wow6432Node\\Brenlo\\Kaldrit_Hi-Fi", 0,
                              KEY_ALL_ACCESS, &key)},
            Err{ERROR_SUCCESS});
        RegCloseKey(key);
    });
}

// The size probe and its errors, for a REG_SZ of "PnAuxSrv.exe" (13 bytes in ANSI
// with the terminator, 26 in UTF-16) and a DWORD.
TEST_F(RegistryWin32View, SizeProbesAndErrorsAsWindowsGivesThem) {
    Inside([] {
        HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenlo\\Kaldrit_Hi-Fi");
        ASSERT_NE(key, nullptr);
        const char exe[] = "PnAuxSrv.exe";
        ASSERT_EQ(Err{RegSetValueExA(key, "AcplExecFileName", 0, REG_SZ, Bytes(exe), sizeof exe)},
                  Err{ERROR_SUCCESS});
        const DWORD flags = 47;
        ASSERT_EQ(Err{RegSetValueExA(key, "CoInstallFlags", 0, REG_DWORD, Bytes(&flags), 4)},
                  Err{ERROR_SUCCESS});

        struct Case {
            const char* what;
            const char* name;
            bool wide;
            bool withData;   // a data buffer is passed
            DWORD capacity;  // *dataSize on entry
            DWORD error;
            DWORD size;  // *dataSize on return
            bool copied;
        };
        // The 12-character string is 13 bytes in ANSI with its terminator and 26 bytes stored. A
        // wide read reports 26 and needs that much room, so a 13-byte buffer fails.
        const Case cases[] = {
            {"probe, ANSI", "AcplExecFileName", false, false, 0, ERROR_SUCCESS, 13, false},
            {"probe, wide", "AcplExecFileName", true, false, 0, ERROR_SUCCESS, 26, false},
            {"one byte short", "AcplExecFileName", false, true, 12, ERROR_MORE_DATA, 13, false},
            {"exact", "AcplExecFileName", false, true, 13, ERROR_SUCCESS, 13, true},
            {"room to spare", "AcplExecFileName", false, true, 260, ERROR_SUCCESS, 13, true},
            {"wide, ANSI-sized buffer", "AcplExecFileName", true, true, 13, ERROR_MORE_DATA, 26,
             false},
            {"DWORD into 2 bytes", "CoInstallFlags", false, true, 2, ERROR_MORE_DATA, 4, false},
            {"DWORD", "CoInstallFlags", false, true, 4, ERROR_SUCCESS, 4, true},
            {"missing value", "CoInstallStatus", false, true, 4, ERROR_FILE_NOT_FOUND, 4, false},
        };
        for (const Case& c : cases) {
            // The 0xEE fill marks untouched bytes, so a changed first byte means data was copied.
            std::vector<BYTE> buffer(300, 0xEE);
            DWORD size = c.capacity, type = 0;
            const std::u16string wideName = Utf8ToUtf16(c.name);
            BYTE* data = c.withData ? buffer.data() : nullptr;
            const LSTATUS error =
                c.wide ? RegQueryValueExW(key, wideName.c_str(), nullptr, &type, data, &size)
                       : RegQueryValueExA(key, c.name, nullptr, &type, data, &size);
            EXPECT_EQ(Err{error}, Err{c.error}) << c.what;
            // For a missing value *dataSize keeps its entry value, here 4, because the call fails
            // before writing it.
            EXPECT_EQ(size, c.size) << c.what;
            EXPECT_EQ(buffer[0] != 0xEE, c.copied) << c.what;
        }

        // Handles and arguments.
        HKEY other = nullptr;
        DWORD size = 4;
        // `other` serves as a small buffer. Data without a dataSize is refused before any lookup.
        EXPECT_EQ(Err{RegQueryValueExA(key, "CoInstallFlags", nullptr, nullptr,
                                       reinterpret_cast<BYTE*>(&other), nullptr)},
                  Err{ERROR_INVALID_PARAMETER})
            << "data without a size";
        EXPECT_EQ(Err{RegOpenKeyExA(key, "Missing", 0, KEY_READ, &other)},
                  Err{ERROR_FILE_NOT_FOUND});
        // The doubled backslash makes an empty path component.
        EXPECT_EQ(Err{RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\\\Brenlo", 0, KEY_READ, &other)},
                  Err{ERROR_BAD_PATHNAME});
        EXPECT_EQ(Err{RegDeleteValueA(key, "CoInstallStatus")}, Err{ERROR_FILE_NOT_FOUND});
        EXPECT_EQ(Err{RegDeleteValueA(key, "CoInstallFlags")}, Err{ERROR_SUCCESS});
        EXPECT_EQ(Err{RegQueryValueExA(key, "CoInstallFlags", nullptr, nullptr, nullptr, &size)},
                  Err{ERROR_FILE_NOT_FOUND});

        HKEY readOnly = nullptr;
        // A null subKey reopens the same key, here with KEY_READ only. The write that follows
        // fails on the handle's rights, although the caller itself may write.
        ASSERT_EQ(Err{RegOpenKeyExA(key, nullptr, 0, KEY_READ, &readOnly)}, Err{ERROR_SUCCESS});
        EXPECT_EQ(Err{RegSetValueExA(readOnly, "x", 0, REG_DWORD, Bytes(&flags), 4)},
                  Err{ERROR_ACCESS_DENIED});
        EXPECT_EQ(Err{RegCloseKey(readOnly)}, Err{ERROR_SUCCESS});
        // The handle is gone after the first close, so closing it again or using it fails with
        // ERROR_INVALID_HANDLE.
        EXPECT_EQ(Err{RegCloseKey(readOnly)}, Err{ERROR_INVALID_HANDLE});
        EXPECT_EQ(
            Err{RegQueryValueExA(readOnly, "AcplExecFileName", nullptr, nullptr, nullptr, &size)},
            Err{ERROR_INVALID_HANDLE});
        EXPECT_EQ(Err{RegCloseKey(HKEY_LOCAL_MACHINE)}, Err{ERROR_SUCCESS})
            << "predefined keys stay";

        // A key with subkeys is not deleted; once empty it is, and its handle knows.
        EXPECT_EQ(Err{RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenlo")},
                  Err{ERROR_ACCESS_DENIED});
        EXPECT_EQ(Err{RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenlo\\Kaldrit_Hi-Fi")},
                  Err{ERROR_SUCCESS});
        // Deleting the now-gone key again fails: the walk no longer finds it.
        EXPECT_EQ(Err{RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenlo\\Kaldrit_Hi-Fi")},
                  Err{ERROR_FILE_NOT_FOUND});
        // `key` still refers to the deleted key, so the write is refused with ERROR_KEY_DELETED.
        EXPECT_EQ(Err{RegSetValueExA(key, "x", 0, REG_DWORD, Bytes(&flags), 4)},
                  Err{ERROR_KEY_DELETED});
        RegCloseKey(key);
    });
}

TEST_F(RegistryWin32View, CallerWithoutAdministratorRightsOnlyReadsTheMachineHive) {
    Inside([this] {
        // The default caller can create under HKLM. Writes there fail only after the resolver
        // switches to a caller without elevation.
        HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenlo\\Kaldrit_Hi-Fi");
        ASSERT_NE(key, nullptr);
        RegCloseKey(key);
        registry().SetCallerResolver([] { return RegistryCaller{.elevated = false}; });
        // KEY_ALL_ACCESS includes modify rights, so opening the existing key is refused.
        EXPECT_EQ(Err{RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenlo\\Kaldrit_Hi-Fi", 0,
                                    KEY_ALL_ACCESS, &key)},
                  Err{ERROR_ACCESS_DENIED});
        // Create is refused under HKLM even for KEY_READ, because creating needs
        // KEY_CREATE_SUB_KEY on the start key.
        EXPECT_EQ(Err{RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Other", 0, nullptr, 0,
                                      KEY_READ, nullptr, &key, nullptr)},
                  Err{ERROR_ACCESS_DENIED});
        EXPECT_EQ(Err{RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenlo\\Kaldrit_Hi-Fi")},
                  Err{ERROR_ACCESS_DENIED});
        ASSERT_EQ(Err{RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenlo\\Kaldrit_Hi-Fi", 0,
                                    KEY_READ, &key)},
                  Err{ERROR_SUCCESS});
        RegCloseKey(key);
        // HKEY_CURRENT_USER is outside the machine hive, so full access is granted there.
        EXPECT_EQ(Err{RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\ASIO", 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, &key, nullptr)},
                  Err{ERROR_SUCCESS})
            << "the user's own hive is writable";
        RegCloseKey(key);
    });
}

TEST_F(RegistryWin32View, EnumerationIsInNameOrderWithTheWindowsBufferRules) {
    Inside([] {
        HKEY asio = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO");
        ASSERT_NE(asio, nullptr);
        // The keys are created out of name order, so the enumeration order cannot simply be
        // creation order.
        for (const char* name : {"zeta", "Kaldrit_Hi-Fi", "ASIO4Test"}) {
            HKEY child = Create(asio, name);
            ASSERT_NE(child, nullptr);
            RegCloseKey(child);
        }
        std::vector<std::string> names;
        char name[256];
        DWORD chars = sizeof name;
        // `chars` is reset after each call because a successful call overwrites it with the name's
        // length.
        for (DWORD i = 0; RegEnumKeyExA(asio, i, name, &chars, nullptr, nullptr, nullptr,
                                        nullptr) == ERROR_SUCCESS;
             ++i, chars = sizeof name) {
            EXPECT_EQ(chars, std::strlen(name)) << "length without the terminator";
            names.emplace_back(name);
        }
        EXPECT_EQ(names, (std::vector<std::string>{"ASIO4Test", "Kaldrit_Hi-Fi", "zeta"}));
        chars = sizeof name;
        // With three subkeys, index 3 is one past the last.
        EXPECT_EQ(Err{RegEnumKeyExA(asio, 3, name, &chars, nullptr, nullptr, nullptr, nullptr)},
                  Err{ERROR_NO_MORE_ITEMS});
        chars = 13;  // "Kaldrit_Hi-Fi" has 13 characters: no room for the terminator
        EXPECT_EQ(Err{RegEnumKeyExA(asio, 1, name, &chars, nullptr, nullptr, nullptr, nullptr)},
                  Err{ERROR_MORE_DATA});
        // 14 leaves room for the 13 characters and the terminator.
        chars = 14;
        EXPECT_EQ(Err{RegEnumKeyExA(asio, 1, name, &chars, nullptr, nullptr, nullptr, nullptr)},
                  Err{ERROR_SUCCESS});
        RegCloseKey(asio);
    });
}

}  // namespace
}  // namespace platform
