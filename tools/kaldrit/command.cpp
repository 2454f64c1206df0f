#include "tools/kaldrit/command.h"

#include <cstdio>

namespace kaldrit {

std::span<const Command> Commands() {
    static const Command kCommands[] = {
        {"asio", "the ASIO driver's status block as a process of the machine sees it",
         "usage: kaldrit asio status [--json]\n"
         "\n"
         "status: a process of a fresh machine looks for the named shared memory\n"
         "\"Kaldrit_Hi-Fi_20130107\" through which the ASIO driver and the control panel\n"
         "meet, and prints it field by field with each field's offset: the driver's\n"
         "state and owner, the settings flags, the user's buffer length and bit depth,\n"
         "the buffer, rate and bits in use, the supported rates and depths, the driver\n"
         "name and the DSD flags. When no process has it open it says that it is\n"
         "absent; a block with a wrong magic, or one too small to be mapped as a whole,\n"
         "is named as such. Bytes of the driver name that are not printable ASCII show\n"
         "as \\xNN.\n"
         "\n"
         "options:\n"
         "  --json            print the block as one JSON object\n",
         RunAsio},
        {"demo", "boot a simulated machine and show its virtual time and threads at work",
         "usage: kaldrit demo [--seconds S] [--stress-seed N]\n"
         "\n"
         "Boots a simulated machine and runs a few kernel threads on virtual time: a\n"
         "metronome, a producer and consumer handing work over through an event and a\n"
         "spin lock, and a 1 ms periodic timer. Prints what happened at which virtual\n"
         "time, and how little real time it took.\n"
         "\n"
         "options:\n"
         "  --seconds S       virtual seconds to run (default 2, at most 86400)\n"
         "  --stress-seed N   switch threads at random scheduling points from seed N\n",
         RunDemo},
        {"device", "print the simulated device's descriptors as a tree",
         "usage: kaldrit device [--speed hs|fs] [--drift-ppm N] [--pcap FILE]\n"
         "                      [--model | --topology]\n"
         "\n"
         "Prints the descriptors of the simulated Kaldrit Hi-Fi, field by field: the\n"
         "device, its configuration with the HID and audio interfaces, the audio\n"
         "control entities, the streaming alternate settings and their endpoints, and\n"
         "the sampling rates its clock source reports.\n"
         "\n"
         "With --model it prints instead what the driver makes of the device: it starts\n"
         "the driver's USB device over the simulated bus, builds the audio function\n"
         "model and shows its entities with their channel clusters, each streaming\n"
         "interface's alternate settings with the rates their clock offers, and the\n"
         "endpoint engines each setting gets when it is selected.\n"
         "\n"
         "With --topology it prints the kernel-streaming filter the driver derives from\n"
         "that model: every pin with its id, data flow, communication, category and\n"
         "each of its data ranges (with the interface, alternate setting and bit\n"
         "resolution it stands for), the topology nodes, and the connections.\n"
         "\n"
         "options:\n"
         "  --speed hs|fs     high speed (default) or full speed\n"
         "  --drift-ppm N     the device clock's offset from nominal, in ppm (default 0)\n"
         "  --pcap FILE       also enumerate the device over the simulated bus and write\n"
         "                    the traffic to FILE (pcap, USB usbmon link type)\n"
         "  --model           print the driver's model of the device\n"
         "  --topology        print the filter topology derived from the model\n",
         RunDevice},
        {"hid", "send the device's firmware one command through the HID channel",
         "usage: kaldrit hid COMMAND [VALUE] [--speed hs|fs] [--pcap FILE] [--json]\n"
         "\n"
         "A machine with the HID class driver and the audio driver BRNHDUAC.sys\n"
         "installed has the simulated device plugged in. A user-mode process opens the\n"
         "device's HID channel (vendor 0x2E4A, product 0x7A31), sends one command of\n"
         "the firmware's command set as the package's programs send it, reads the\n"
         "answer of a get, and closes the channel. Prints the report the process wrote\n"
         "(report ID 0 first), the output report that reached the device by SET_REPORT\n"
         "(without the ID), the answer the device gave on its interrupt IN endpoint and\n"
         "the value read from it, and what the device did: its DAC level, jack-sense\n"
         "flags and volume, first-install mute, DAC mode (PCM, native DSD, DoP) and\n"
         "codec registers before and after.\n"
         "\n"
         "commands:\n"
         "  volume [N]              without N, get the volume (tag 0xFA) and read the\n"
         "                          answer; with N, set the DAC level to N (0 to 255, half\n"
         "                          a dB a step below full scale at 255)\n"
         "  jack-sense FLAGS        the jack-sense flags: off, or a comma list of on\n"
         "                          (jack sense on), 3.5mm (the 3.5 mm jack) and line\n"
         "                          (the line input), such as on,3.5mm\n"
         "  jack-sense-volume N     the jack-sense volume, 0 to 255\n"
         "  first-install-mute on|off\n"
         "  speed hs|fs             the USB speed mode: the device leaves the bus and\n"
         "                          comes back at that speed (when it is not there\n"
         "                          already); the machine removes it and enumerates it\n"
         "                          again, and the summary says whether the audio driver\n"
         "                          started on it again and at which speed it sees it\n"
         "  dsd64|dsd128|dsd256 on|off\n"
         "                          native DSD mode at that rate, or back to PCM\n"
         "  dop on|off              DSD over PCM\n"
         "  reg-read REG            read headphone codec register REG (0 to 255; the\n"
         "                          codec has 0 to 15) with sequence number 1; a register\n"
         "                          it lacks is not answered: the read times out after\n"
         "                          5 s of virtual time\n"
         "  reg-write REG VALUE     write VALUE (0 to 255) to codec register REG\n"
         "\n"
         "options:\n"
         "  --speed hs|fs     plug the device in at high speed (default) or full speed\n"
         "  --pcap FILE       write the bus traffic from the plug on, descriptors first, as\n"
         "                    a pcap capture (USB usbmon link type); it ends when the\n"
         "                    device leaves the bus\n"
         "  --json            print the result as one JSON object; an error is one JSON\n"
         "                    object too, with its exit code, kind and message\n"
         "\n"
         "Numbers are decimal, written whole.\n"
         "\n"
         "exit status: 0 when the command was sent (and a get answered); 1 when a get\n"
         "got no answer or the capture could not be written; 2 for a wrong command\n"
         "line; 3 when the channel found no device, the device did not come back at\n"
         "the speed asked for with the audio driver on it, or the machine failed.\n",
         RunHid},
        {"machine",
         "the simulated Windows machine: its registry, device tree, release and OS generation",
         "usage: kaldrit machine reg [--plugged] [KEY]\n"
         "       kaldrit machine pnp [--full-speed]\n"
         "       kaldrit machine os [--os RELEASE] [--json]\n"
         "\n"
         "Prints the registry of a simulated machine in the .reg text form that the\n"
         "registry editor exports and imports (\"Windows Registry Editor Version\n"
         "5.00\", a [key] section per key, \"name\"=\"text\", dword:, hex: and hex(T):\n"
         "values, lines ending in CR LF): the whole registry, or KEY and everything\n"
         "below it.\n"
         "\n"
         "The machine is a fresh one, with no device plugged in: it holds the keys\n"
         "every Windows installation has, HKLM\\SOFTWARE (with Classes, Policies,\n"
         "the Run key and the 32-bit Wow6432Node), HKLM\\SYSTEM\\CurrentControlSet\n"
         "(Control with Class and DeviceClasses, Enum, Services) and the user's hive\n"
         "under HKEY_USERS. With --plugged the driver BRNHDUAC.sys is installed for\n"
         "the audio function's hardware ID USB\\VID_2E4A&PID_7A31&MI_01 and the\n"
         "simulated device is plugged in first: the registry then holds the\n"
         "service, the device's Enum keys with the driver's \"FriendlyName\", its four\n"
         "interface keys under DeviceClasses with \"SymbolicLink\", \"CLSID\" and\n"
         "\"FriendlyName\", and the driver key's \"Settings\" with \"DacVol_0\" and\n"
         "\"DacVol_1\".\n"
         "\n"
         "KEY is HKEY_LOCAL_MACHINE\\..., HKEY_USERS\\..., HKEY_CURRENT_USER\\... or\n"
         "HKEY_CLASSES_ROOT\\... (or HKLM, HKU, HKCU, HKCR), or a kernel path such as\n"
         "\\Registry\\Machine\\SYSTEM; names are not case-sensitive.\n"
         "\n"
         "pnp plugs the simulated device (high speed, or full speed with\n"
         "--full-speed) into a machine and prints its device tree: each node's\n"
         "instance path, bound service, Plug and Play state and hardware IDs (the\n"
         "host controller, the composite device, one function per interface\n"
         "collection), with the driver BRNHDUAC.sys installed for the audio\n"
         "function's hardware ID USB\\VID_2E4A&PID_7A31&MI_01. Then it prints the\n"
         "Plug and Play and power\n"
         "requests, with their outcomes, that the plug, a sleep and resume, and an\n"
         "unplug send, and the driver's load and unload.\n"
         "\n"
         "os creates a machine as the given Windows release and runs the OS generation\n"
         "query inside it, as the background service, the control panel, the\n"
         "co-installer and the setup launcher do. Prints the release (version, build,\n"
         "product type, native processor), the generation index (0 to 12) and what it\n"
         "stands for, the 32-bit flag (1: 32-bit program images), whether the programs\n"
         "take their Vista-or-later paths, and how the co-installer and the setup\n"
         "launcher start programs there. On a release outside the NT family, or before\n"
         "version 5, it says that the query fails.\n"
         "\n"
         "options:\n"
         "  --os RELEASE      the release (default 10-x64): 98, nt4, 2000, 2000-server,\n"
         "                    xp, xp-x64, 2003, 2003-x64, vista, vista-x64, 2008,\n"
         "                    2008-x64, 7, 7-x64, 2008r2, 2008r2-ia64, 8, 8-x64, 2012,\n"
         "                    8.1, 8.1-x64, 2012r2, 2012r2-dc, 10-preview, 10, 10-x64,\n"
         "                    2016, 2019, 11-x64\n"
         "  --json            print the result as one JSON object\n"
         "\n"
         "exit status: 0 when printed; 2 for a wrong command line or a KEY that does\n"
         "not exist; 3 when a driver fault ends the run.\n",
         RunMachine},
        {"usb", "play or record audio through the driver's USB stream on the simulated device",
         "usage: kaldrit usb play   [--speed hs|fs] [--rate HZ] [--bits 16|24|32] [--seconds S]\n"
         "                          [--drift-ppm N] [--source tone:HZ|pattern|FILE]\n"
         "                          [--out PLAYED.wav] [--pcap BUS.pcap] [--json] [FAULTS]\n"
         "       kaldrit usb record [--speed hs|fs] [--rate HZ] [--bits 16|24|32] [--seconds S]\n"
         "                          [--drift-ppm N] [--source tone:HZ|pattern]\n"
         "                          [--out CAPTURED.wav] [--pcap BUS.pcap] [--json] [FAULTS]\n"
         "FAULTS: [--unplug-at S] [--damage-ppm N] [--stall REQ] [--no-answer REQ]\n"
         "        [--pool-fail 1/N] [--seed S]\n"
         "\n"
         "Starts the driver's USB device over the simulated bus, opens a stream on the\n"
         "streaming interface of the direction and sets the format on the device: the\n"
         "interface is claimed, the alternate setting with the host's sample width is\n"
         "selected, the sampling frequency is set and the ring and endpoint engines are\n"
         "sized. Then audio goes through the stream on virtual time as an application\n"
         "moves it, every 10 ms: play keeps 40 ms in the ring, record empties it.\n"
         "\n"
         "play sends the source and, after it, silence until the device has played it\n"
         "all; record takes what the device's ADC digitises. The summary gives the format\n"
         "set, the frames sent and played (or captured), whether the DAC played the\n"
         "source (or the capture holds the ADC's signal) bit for bit, allowing only for\n"
         "silence or signal that went by before the stream began, the device's\n"
         "underruns and overruns while the source played, the capture packets the driver\n"
         "saw lost on the wire, the range of the feedback the device reported, in frames\n"
         "per second, and the sizes of the data packets on the wire with their counts.\n"
         "\n"
         "options:\n"
         "  --speed hs|fs     high speed (default) or full speed\n"
         "  --rate HZ         the sample rate (default 48000, or the file's own)\n"
         "  --bits 16|24|32   the host's sample width; the alternate setting of that width\n"
         "                    is chosen (default 24, or the file's width when it is one of\n"
         "                    these); a file's samples are converted to it\n"
         "  --seconds S       how much audio, at most 3600 (default 2, or the whole file)\n"
         "  --drift-ppm N     the device clock's offset from nominal, in ppm (default 0)\n"
         "  --source SOURCE   tone:HZ, a sine tone at half of full scale (the default,\n"
         "                    tone:1000); pattern, frames that count up, so that a gap or a\n"
         "                    repeat shows; or, for play, an audio file (WAV, FLAC and\n"
         "                    whatever else libsndfile reads), whose rate and channels the\n"
         "                    stream takes; a file cut short (its header promises more than\n"
         "                    it holds) plays what it holds with a warning, and exit status 1\n"
         "  --out FILE        write what the DAC played, or what was captured, as WAV as the\n"
         "                    run goes (RF64 when it could pass 4 GiB); the file is read\n"
         "                    back, and one that does not hold what was written fails\n"
         "                    (it may not name the --source file)\n"
         "  --pcap FILE       write the bus traffic, descriptors first, as a pcap capture\n"
         "                    (USB usbmon link type)\n"
         "  --json            print the summary as one JSON object; an error is one JSON\n"
         "                    object too, with its exit code, kind and message\n"
         "\n"
         "faults to meet on purpose (the summary counts those the run met: packets damaged\n"
         "and data packets lost, stalls, time-outs, allocation failures, the unplug):\n"
         "  --unplug-at S     unplug the device S seconds of virtual time into the run (the\n"
         "                    driver comes up in its first milliseconds)\n"
         "  --damage-ppm N    damage N in a million isochronous packets on the wire\n"
         "  --stall REQ       the device stalls the control request REQ, given as\n"
         "                    bmRequestType:bRequest in hex (01:0b is SET_INTERFACE, a1:02\n"
         "                    an audio class RANGE request); may be given again\n"
         "  --no-answer REQ   the device never answers REQ: the driver's request times out\n"
         "  --pool-fail 1/N   one in N of the driver's pool allocations fails\n"
         "  --seed S          the seed that draws the damaged packets and failed\n"
         "                    allocations (default 0): the same seed, the same faults\n"
         "\n"
         "Numbers are decimal (REQ aside), written whole, with no sign where none fits.\n"
         "\n"
         "exit status:\n"
         "  0  the output is the source bit for bit with no underrun, overrun or lost packet\n"
         "  1  the run finished but not cleanly (not bit for bit, underruns, overruns, lost\n"
         "     packets), or a file could not be read or written\n"
         "  2  a wrong command line, or a format the device does not offer (the error lists\n"
         "     the ones it does)\n"
         "  3  a device or system fault ended the run: the device unplugged, a request it\n"
         "     stalled or never answered, an allocation that failed\n",
         RunUsb},
        {"version", "print the package version", "usage: kaldrit version\n", RunVersion},
    };
    return kCommands;
}

namespace {

std::string& UsageErrorMessage() {
    static std::string message;
    return message;
}

}  // namespace

const std::string& LastUsageError() {
    return UsageErrorMessage();
}

int UsageError(std::string_view command, const std::string& message) {
    UsageErrorMessage() = message;
    std::fprintf(stderr, "kaldrit %.*s: %s (try 'kaldrit %.*s --help')\n",
                 static_cast<int>(command.size()), command.data(), message.c_str(),
                 static_cast<int>(command.size()), command.data());
    return kExitUsage;
}

void PrintHelp(const Command& command) {
    std::printf("kaldrit %.*s: %.*s\n\n%.*s", static_cast<int>(command.name.size()),
                command.name.data(), static_cast<int>(command.summary.size()),
                command.summary.data(), static_cast<int>(command.usage.size()),
                command.usage.data());
}

bool WantsHelp(const Command& command, std::span<const std::string_view> args) {
    for (std::string_view arg : args) {
        if (arg == "--help" || arg == "-h") {
            PrintHelp(command);
            return true;
        }
    }
    return false;
}

}  // namespace kaldrit
