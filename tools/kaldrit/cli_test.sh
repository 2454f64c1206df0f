#!/usr/bin/env bash
# Checks the command line's contract: help, version, the demo, and usage errors
# with exit code 2.
set -u
kaldrit="$1"
failures=0

expect() {  # expect EXIT_CODE PATTERN -- ARGS...   (or -- env VAR=VALUE... "$kaldrit" ARGS...)
    local want="$1" pattern="$2"
    shift 3
    local output code
    if [ "${1:-}" = env ]; then
        output=$("$@" 2>&1)
    else
        output=$("$kaldrit" "$@" 2>&1)
    fi
    code=$?
    if [ "$code" -ne "$want" ] || ! grep -qE -- "$pattern" <<<"$output"; then
        echo "FAIL: kaldrit $* -> exit $code (want $want), output lacks /$pattern/:"
        echo "$output" | head -20
        failures=$((failures + 1))
    fi
}

refute() {  # refute PATTERN -- ARGS...: the output must not match
    local pattern="$1"
    shift 2
    local output
    output=$("$kaldrit" "$@" 2>&1)
    if grep -qE -- "$pattern" <<<"$output"; then
        echo "FAIL: kaldrit $* printed /$pattern/:"
        echo "$output" | head -20
        failures=$((failures + 1))
    fi
}

expect 0 '^  demo +the driver package at work' -- --help
expect 0 '^  version' -- help
expect 0 'usage: kaldrit demo \[--out DIR\] \[--threads\]' -- demo --help
expect 0 'usage: kaldrit demo' -- help demo
expect 0 '^kaldrit [0-9]+\.[0-9]+\.[0-9]+$' -- version
demo_dir=$(mktemp -d)
expect 0 'DAC      played .* bit-exact: yes' -- demo --out "$demo_dir/story"
expect 0 'capture  recorded 1\.00 s through capture pin .* bit-exact: yes' -- demo --out "$demo_dir/story"
for file in played.wav captured.wav bus.pcap; do
    [ -s "$demo_dir/story/$file" ] || { echo "FAIL: kaldrit demo wrote no $file"; failures=$((failures + 1)); }
done
rm -rf "$demo_dir"
expect 2 "--seconds and --stress-seed go with --threads" -- demo --seconds 1
expect 0 'virtual time   2\.1000000 s' -- demo --threads
expect 0 '1 ms timer     10000 ticks' -- demo --threads --seconds 10
expect 0 'handover       20 items produced, 20 consumed' -- demo --threads --stress-seed 7
expect 0 'at full speed' -- device --speed fs
expect 0 'Sampling rates of the clock source \(RANGE\): 44100 48000 .* 384000 Hz' -- device
expect 0 'alternate setting 3: terminal 1, type I, PCM, 2 channels, 4-byte slots, 32 bits' -- driver model
expect 0 'rates +44100 48000 88200 96000 Hz' -- driver model --speed fs
expect 0 'selector unit +5  inputs 3 4, input 1 selected' -- driver model
expect 0 'data 0x01 \(out, up to 392 bytes\), feedback 0x81' -- driver model
expect 0 'channel 1: volume \+0.00 dB \(-127.00 dB to \+0.00 dB, step 0.50 dB\)' -- driver model
expect 2 'go separately' -- device --model --pcap x.pcap
expect 0 'pin 4  output terminal 6, USB streaming, data flow out, communication both' -- driver topology
expect 0 'range 47  PCM/DSOUND, 2 channels, 32-32 bits, 384000-384000 Hz; interface 3, alternate setting 3, 32-bit' -- driver topology
expect 0 'node 4.0   -> node 7.2' -- driver topology --speed fs
expect 2 'go separately' -- device --model --topology
# The driver's view moved from `device` to `driver`; the old spellings still work and say so.
expect 0 "kaldrit device: --model has moved to 'kaldrit driver model'" -- device --model
expect 0 'node 4.0   -> node 7.2' -- device --topology --speed fs
expect 2 "kaldrit driver: model or topology\?" -- driver
expect 2 "kaldrit driver model: unknown option '--pcap'" -- driver model --pcap x.pcap
expect 0 '^  driver +what the driver makes of the device' -- --help
pcap="${TMPDIR:-/tmp}/kaldrit_cli_$$.pcap"
expect 0 'Enumerated over the simulated bus: 7 control requests' -- device --speed fs --pcap "$pcap"
if command -v tshark >/dev/null; then
    if ! tshark -r "$pcap" -T fields -e usb.idVendor 2>/dev/null | grep -q 0x2e4a; then
        echo "FAIL: tshark does not find the vendor in the device's enumeration capture"
        failures=$((failures + 1))
    fi
fi
rm -f "$pcap"
expect 1 "cannot write" -- device --pcap /nonexistent/dir/x.pcap
expect 0 '^  usb +play or record audio' -- --help
expect 0 'usage: kaldrit usb play \[--speed hs\|fs\]' -- usb --help
expect 0 'bit-exact     yes: the DAC played the source bit for bit' -- usb play --seconds 0.1
expect 0 'format        interface 3, alternate setting 1: 16-bit on the device, 16-bit from the host, 44100 Hz' -- usb record --speed fs --rate 44100 --bits 16 --seconds 0.1
expect 0 'bit-exact     yes: the capture is the ADC.s signal bit for bit' -- usb record --source pattern --seconds 0.1
expect 2 'offers no 2-channel 24-bit 192000 Hz playback; it offers:' -- usb play --speed fs --rate 192000
expect 2 '^  2 channels, 16 bits: 44100 48000 88200 96000 Hz$' -- usb play --speed fs --rate 192000
expect 2 '^  2 channels, 32 bits: 44100 48000 88200 96000 176400 192000 352800 384000 Hz$' -- usb record --rate 22050
expect 2 "--bits takes 16, 24 or 32, not '8'" -- usb record --bits 8
expect 2 "kaldrit usb: play or record\?" -- usb
expect 2 "takes play or record, not 'stop'" -- usb stop
expect 2 "kaldrit usb: unknown option '--loud'" -- usb play --loud
expect 2 "--bits takes 16, 24 or 32, not '20'" -- usb play --bits 20
expect 2 "--rate takes a whole number" -- usb play --rate 44.1k
expect 2 "--seconds takes a number above 0 and at most 3600, not 'nan'" -- usb play --seconds nan
expect 2 "--speed takes hs or fs, not 'ls'" -- usb record --speed ls
expect 2 "--source tone:HZ takes a frequency in whole Hz" -- usb play --source tone:loud
expect 2 "a tone of 30000 Hz is not below half the rate of 48000 Hz" -- usb play --source tone:30000
# At half the rate every sample of a sine is zero: refused, not played as silence.
for command in "usb play" "usb record" "ks play" "client record"; do
    expect 2 "a tone of 24000 Hz is not below half the rate of 48000 Hz: its samples would be all zero" -- $command --source tone:24000
done
# An empty file name names no file.
for command in "usb play" "ks record" "client play" "device" "hid volume"; do
    expect 2 "--pcap takes a file name, not ''" -- $command --pcap ''
done
expect 2 "--out takes a file name, not ''" -- usb record --out ''
expect 2 "--out takes a file name, not ''" -- ks play --out ''
# A --json run answers in JSON on standard output whatever goes wrong.
for args in "ks play --rate x" "client record --source song.wav" "ks play --source /nonexistent/song.flac" \
    "ks play --out /nonexistent/dir/x.wav" "ks filters --bad" "ks property --filter 0 Pin FOO" "formats --bad" \
    "mixer set 6 x" "mixer watch --knob 20" "machine os --os win95" "asio status --bad"; do
    output=$("$kaldrit" $args --json 2>/dev/null)
    if ! grep -qE '^\{"command":"[a-z]+( [a-z]+)?","exit_code":[12],"error":\{"kind":"(usage|failed)","message":".+' <<<"$output" ||
        [ "$(wc -l <<<"$output")" -ne 1 ]; then
        echo "FAIL: kaldrit $args --json printed no JSON error on stdout: $output"
        failures=$((failures + 1))
    fi
done
expect 2 "record's --source takes tone:HZ or pattern, not 'song.flac'" -- usb record --source song.flac
expect 1 "cannot read '/nonexistent/song.flac'" -- usb play --source /nonexistent/song.flac
expect 1 "cannot write '/nonexistent/dir/x.pcap'" -- usb play --pcap /nonexistent/dir/x.pcap
expect 1 "cannot write '/nonexistent/dir/x.wav'" -- usb record --seconds 0.1 --out /nonexistent/dir/x.wav
expect 0 '^ +kaldrit ks record \[--speed hs\|fs\]' -- ks --help
expect 0 '^ +kaldrit ks play \[--speed hs\|fs\]' -- ks --help
expect 0 'bit-exact     yes' -- ks play --source pattern --seconds 0.2
expect 0 'states        STOP -> ACQUIRE -> PAUSE -> RUN -> PAUSE -> ACQUIRE -> STOP' -- ks record --speed fs --rate 44100 --bits 16 --seconds 0.2
expect 0 'bit-exact     yes, from the ADC.s frame' -- ks record --source pattern --seconds 0.2
expect 0 'bit-exact     yes' -- ks play --looped --source pattern --seconds 0.1
expect 0 'event         slept \(D3\) at .* woke \(D0\) and streamed on' -- ks play --seconds 0.5 --sleep-at 0.2
expect 3 'driver pool   0 blocks left after the device went \(no leak\)' -- ks play --seconds 0.5 --unplug-at 0.2
# The summary says what the scripted events did, and what did not happen.
expect 0 'unplug at 5\.0000000 s: not reached, the stream ended at' -- ks play --seconds 0.5 --unplug-at 5
refute 'driver pool|a leak' -- ks play --seconds 0.5 --unplug-at 5
# The client's waits end on the clock tick, so an event comes up to a millisecond late.
expect 0 'reset at 0\.400[0-9]{4} s: what was queued was dropped, playback stopped: no frame reached the device after it' -- ks play --looped --seconds 0.3 --reset-at 0.4
expect 0 'reset at 0\.200[0-9]{4} s: what was queued was dropped, recording went on' -- ks record --seconds 0.5 --reset-at 0.2
expect 0 'reset at 0\.200[0-9]{4} s: what was queued was dropped, playback went on' -- client play --seconds 0.5 --reset-at 0.2
expect 0 'paused at 0\.100[0-9]{4} s for 0\.1000000 s, then ran on' -- ks play --seconds 0.5 --pause-at 0.1 --pause-at 0.25
expect 0 'paused at 0\.25[0-9]* s for 0\.1000000 s, then ran on' -- ks play --seconds 0.5 --pause-at 0.1 --pause-at 0.25
expect 3 'unplugged at 0\.70[0-9]* s \(asked for 0\.5500000 s, which an earlier event took up\)' -- ks play --seconds 1 --sleep-at 0.5 --unplug-at 0.55
# Position reads after an unplug meet no device and are not held against it.
refute 'largest [0-9]{3,} frames' -- ks play --looped --seconds 0.4 --unplug-at 0.9
# A format the pin does not take: the format and the driver's answer, no empty summary.
expect 2 '^kaldrit ks play: the render pin refused 12345 Hz, 24-bit, 2 channels: the driver answered ERROR_NO_MATCH \(Win32 error 1169\)$' -- ks play --rate 12345
refute '^  states' -- ks play --rate 12345
expect 2 '^kaldrit ks record: the capture pin refused 192000 Hz, 16-bit, 2 channels: .*ERROR_NO_MATCH' -- ks record --speed fs --rate 192000 --bits 16
expect 2 '"message": "the render pin refused 12345 Hz, 24-bit, 2 channels: the driver answered ERROR_NO_MATCH' -- ks play --rate 12345 --json
expect 0 '"largest_error_frames": null' -- ks record --seconds 0.5 --sleep-at 0.1 --json
expect 2 "kaldrit ks: unknown option '--looped'" -- ks record --looped
expect 2 "kaldrit ks: unknown option '--loud'" -- ks play --loud
expect 0 '^  machine +the simulated Windows machine' -- --help
expect 0 '^  asio +the ASIO driver.s status block' -- --help
expect 0 'usage: kaldrit asio status \[--json\]' -- asio status --help
expect 0 '^  absent: no process of the machine has it open' -- asio status
expect 0 '^\{"name":"Kaldrit_Hi-Fi_20130107","present":false\}$' -- asio status --json
expect 2 "kaldrit asio: status\?" -- asio
expect 2 "kaldrit asio: takes status, not 'start'" -- asio start
expect 2 "kaldrit asio status: unknown option '--all'" -- asio status --all
expect 0 '^  hid +send the device.s firmware one command' -- --help
expect 0 'usage: kaldrit hid \[--speed hs\|fs\] \[--pcap FILE\] \[--json\] COMMAND \[VALUE...\]' -- hid --help
expect 0 'DAC level 255 -> 180: the output 37.5 dB below full scale' -- hid volume 180
expect 0 'answer: +interrupt IN 0x83: fa ff, then 61 zero bytes' -- hid volume
expect 0 'on the wire: +SET_REPORT \(output\) to interface 0: f9 21 06 00 0e, then 58 zero bytes' -- hid jack-sense on,3.5mm,line
expect 0 'DAC mode PCM -> DSD256' -- hid dsd256 on
expect 0 'codec register 9: 0x00 -> 0x5a' -- hid reg-write 9 90
expect 0 'read: +register value 8 \(0x08\)' -- hid reg-read 0
expect 1 'no answer with tag 0x01 came' -- hid reg-read 16
expect 0 'the audio driver BRNHDUAC started on it again and sees full speed' -- hid speed fs
expect 0 'came back at high speed' -- hid --speed fs speed hs
expect 0 'the device: +changed nothing' -- hid speed hs
expect 0 '^\{"command":"first-install-mute","value":1,"plugged_at":"hs","report":"00f9210b0001' -- hid first-install-mute on --json
expect 1 '"read":null,.*"exit_code":1\}$' -- hid reg-read 200 --json
hidpcap="${TMPDIR:-/tmp}/kaldrit_cli_hid_$$.pcap"
expect 0 'bus traffic written to' -- hid dop on --pcap "$hidpcap"
if command -v tshark >/dev/null; then
    if ! tshark -r "$hidpcap" -T fields -e usb.data_fragment 2>/dev/null | grep -q '^f8213501'; then
        echo "FAIL: tshark does not find the DoP command's output report in the capture"
        failures=$((failures + 1))
    fi
fi
if command -v tshark >/dev/null; then
    if ! tshark -r "$hidpcap" -Y 'usb.setup.bRequest == 9' 2>/dev/null | grep -q .; then
        echo "FAIL: the HID command's capture misses the enumeration (SET_CONFIGURATION) of the plug"
        failures=$((failures + 1))
    fi
fi
rm -f "$hidpcap"
expect 1 'cannot write' -- hid volume --pcap /nonexistent/dir/x.pcap
expect 2 "kaldrit hid: needs COMMAND" -- hid
expect 2 "kaldrit hid: unexpected argument 'x'" -- hid reg-write 1 2 x
expect 2 "kaldrit hid: unknown option '--frob'" -- hid volume --frob
expect 2 "kaldrit hid: no command 'mute'" -- hid mute
expect 2 "volume takes the DAC level as a whole number from 0 to 255, not '256'" -- hid volume 256
expect 2 "jack-sense takes off or a comma list of on, 3.5mm and line, not 'on,on'" -- hid jack-sense on,on
expect 2 "speed takes hs or fs, not 'xs'" -- hid speed xs
expect 2 "reg-write takes the register and its value" -- hid reg-write 8
expect 2 "dop takes on or off; 'more' is one word too many" -- hid dop on more
expect 2 "--speed takes hs or fs, not 'us'" -- hid --speed us volume
expect 2 '^\{"exit_code":2,"error":\{"kind":"usage","message":"dsd64 takes on or off' -- hid dsd64 1 --json
expect 0 'kaldrit machine os \[--os RELEASE\] \[--json\]' -- machine os --help
expect 0 '^Windows 10 x64 \(10-x64\): version 10\.0 build 19045, workstation, AMD64$' -- machine os
expect 0 '^  index          4 \(Windows 7\)$' -- machine os --os 7-x64
expect 0 '^  32-bit flag    1 \(32-bit program images\)$' -- machine os --os xp-x64
expect 0 '^  program start  nothing is started \(E_FAIL\)$' -- machine os --os 2000
expect 0 'the query fails: not a Windows NT release of version 5 or later' -- machine os --os nt4
expect 0 '"index":5,"flag_32_bit":0,"vista_or_later":true' -- machine os --os 2008r2 --json
expect 0 '"index":null' -- machine os --os 98 --json
expect 2 "--os takes one of 98, nt4, .*, not 'win95'" -- machine os --os win95
expect 2 "kaldrit machine os: unknown option '--fast'" -- machine os --fast
# The services and COM classes of a machine with the driver package installed.
expect 0 '^BRNHDUAC +kernel driver +demand +running +.*BRNHDUAC\.sys$' -- machine services
expect 0 '"name":"BRNHDUAC","type":"kernel driver","start":"demand","state":"running"' -- machine services --json
expect 0 '^\{"classes":\[' -- machine com --json
expect 2 "kaldrit machine services: unknown option '--fast'" -- machine services --fast
# Every release the machine knows is named in the help.
releases=$("$kaldrit" machine os --os '?' 2>&1 | sed -n "s/.*takes one of \(.*\), not '?'.*/\1/p")
machine_help=$("$kaldrit" machine --help | tr -s ' \n' ' ')
for release in ${releases//,/}; do
    if ! grep -qE -- "[ :,]${release//./\\.}(,| |$)" <<<"$machine_help"; then
        echo "FAIL: kaldrit machine --help does not name the release '$release'"
        failures=$((failures + 1))
    fi
done
expect 2 "--speed takes hs or fs, not 'ls'" -- device --speed ls
expect 2 "--drift-ppm takes a whole number" -- device --drift-ppm 1.5
expect 0 '^\[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\]' -- machine reg
# A key asked for through HKCU or HKCR is exported under that name, as the registry editor does.
expect 0 '^\[HKEY_CURRENT_USER\\Software\]' -- machine reg 'hkcu\software'
refute 'HKEY_USERS' -- machine reg 'hkcu\software'
expect 0 '^\[HKEY_CLASSES_ROOT\]' -- machine reg 'HKCR'
expect 0 '^\[HKEY_USERS\\S-1-5-21-1000-1001\\Software\]' -- machine reg 'HKU\S-1-5-21-1000-1001\Software'
expect 0 '^Windows Registry Editor Version 5\.00' -- machine reg '\Registry\Machine\SOFTWARE\Classes'
expect 2 "kaldrit machine: no key 'HKLM.Nothing'" -- machine reg 'HKLM\Nothing'
expect 2 "unknown root key 'HKEY_NOWHERE'" -- machine reg HKEY_NOWHERE
expect 2 "kaldrit machine: reg, pnp, os, services or com\?" -- machine
expect 2 "kaldrit machine: unexpected argument 'HKU'" -- machine reg HKLM HKU
literal() {  # a text as an extended regular expression that matches only it
    sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$1"
}

# Each number option goes through the one strict reader (its cases are a table of the
# command-line unit test): one refused spelling per option shows the wiring.
expect 2 "--rate takes a whole number from 1 to 10000000, not '\+48000'" -- usb play --rate +48000
expect 2 "--stress-seed takes a whole number from 0 to 18446744073709551615, not ' -5'" \
    -- demo --threads --stress-seed " -5"
expect 2 "--drift-ppm takes a whole number from -10000 to 10000, not '0x10'" -- usb play --drift-ppm 0x10
expect 2 "--seconds takes a number above 0 and at most 3600, not 'inf'" -- usb play --seconds inf
expect 2 "--source tone:HZ takes a frequency in whole Hz, not 'tone: 440'" -- usb play --source "tone: 440"
expect 0 'stress seed 18446744073709551615' -- demo --threads --stress-seed 18446744073709551615 --seconds 0.1
expect 2 "KALDRIT_STRESS_SEED takes a whole number from 0 to 18446744073709551615, not '18446744073709551616'" \
    -- env KALDRIT_STRESS_SEED=18446744073709551616 "$kaldrit" version
# The fault options' values.
expect 2 "--stall takes bmRequestType:bRequest as two hex digits each, such as 01:0b, not '01:b'" \
    -- usb play --stall 01:b
expect 2 "--no-answer takes bmRequestType:bRequest" -- usb record --no-answer 21
expect 2 "--no-answer needs a request as bmRequestType:bRequest in hex" -- usb record --no-answer
for bad in "2/10" "1/0" "1/" "10" "1/ 5" "1/1000000001"; do
    expect 2 "--pool-fail takes 1/N with N a whole number from 1 to 1000000000, not '$(literal "$bad")'" \
        -- usb play --pool-fail "$bad"
done
expect 2 "--damage-ppm takes a whole number from 0 to 1000000, not '1000001'" -- usb play --damage-ppm 1000001
expect 2 "--unplug-at takes a number above 0 and at most 3600, not '-1'" -- usb record --unplug-at -1
expect 2 "--seed takes a whole number from 0 to 18446744073709551615, not '-1'" -- usb record --seed -1
expect 3 "capture failed: the device was unplugged at 0.0500000 s" -- usb record --unplug-at 0.05
expect 3 "playback failed: the device stalled control request 01:0b" -- usb play --stall 01:0b
expect 2 '^\{"command":"play","exit_code":2,"error":\{"kind":"usage","message":"--rate takes' -- usb play --rate x --json
expect 2 '"kind":"format","message":"the device offers no 2-channel 24-bit 192000 Hz playback' -- usb play --speed fs --rate 192000 --json
expect 0 '^  3  a device or system fault was met, whether it ended the run or the run lived' -- usb --help
expect 0 'kaldrit machine pnp \[--full-speed\]' -- machine --help
expect 0 'USB.VID_2E4A&PID_7A31&MI_01.6&[0-9A-F]+&0&0001  \(service BRNHDUAC, started\)' -- machine pnp
expect 0 'IRP_MN_SURPRISE_REMOVAL USB.VID_2E4A&PID_7A31&MI_01' -- machine pnp --full-speed
expect 0 'IRP_MN_SET_POWER D3 USB.VID_2E4A&PID_7A31&MI_01.*STATUS_SUCCESS' -- machine pnp
expect 2 "kaldrit machine: unknown option '--slow'" -- machine pnp --slow
expect 0 'usage: kaldrit machine reg \[--plugged\] \[KEY\]' -- machine --help
expect 0 '^"FriendlyName"="Kaldrit Hi-Fi"' -- machine reg --plugged 'HKLM\SYSTEM\CurrentControlSet\Enum\USB\VID_2E4A&PID_7A31&MI_01'
expect 0 '^"DacVol_1"=dword:00000000' -- machine reg --plugged 'HKLM\SYSTEM\CurrentControlSet\Control\Class'
expect 0 '^"SymbolicLink"="\\\\\?\?\\\\USB#VID_2E4A&PID_7A31&MI_01#.*\\\\GLOBAL"' -- machine reg --plugged 'HKLM\SYSTEM\CurrentControlSet\Control\DeviceClasses\{6994AD04-93EF-11D0-A3CC-00A0C9223196}'
expect 2 "unknown option '--plug'" -- machine reg --plug
# Kernel streaming from a user-mode process of a machine with the driver loaded by a plug.
expect 0 '^  ks +the driver.s kernel-streaming filters and pins' -- --help
expect 0 'usage: kaldrit ks filters \[--speed hs\|fs\] \[--json\]' -- ks --help
expect 0 'kaldrit ks property --filter N \[--pin P \| --node N\]' -- ks property --help
expect 0 '^filter 0  "Kaldrit Hi-Fi"$' -- ks filters
for category in audio render capture 'audio control'; do
    expect 0 "^  ${category} +[\\][\\][?][\\]USB#VID_2E4A&PID_7A31&MI_01#.*[\\]GLOBAL$" -- ks filters --speed fs
done
expect 0 '"friendly_name":"Kaldrit Hi-Fi","interfaces":\[\{"category":"audio","category_guid":"\{6994AD04-93EF-11D0-A3CC-00A0C9223196\}"' -- ks filters --json
expect 0 '^  status        STATUS_SUCCESS \(0x00000000\)$' -- ks property --filter 0 Pin CTYPES
expect 0 '^    0000  05 00 00 00 ' -- ks property --filter 0 pin 1
expect 0 '"id_name":"NAME","type":"get","pin":0,.*"bytes_returned":18,"output":"50006c00610079006200610063006b000000"' -- ks property --filter 0 --pin 0 Pin NAME --json
expect 0 '"set_name":"Topology","id":1,"id_name":"NODES".*"status":"STATUS_SUCCESS"' -- ks property --filter 0 Topology NODES --json
expect 0 '^  returned      40 bytes$' -- ks property --filter 0 --pin 0 Audio COPY_PROTECTION --basic-support
# A data intersection: KSP_PIN, then --in a KSMULTIPLE_ITEM and the pin's own 48 kHz 16-bit range.
range="60000000 01000000"                                      # KSMULTIPLE_ITEM: 96 bytes, 1 range
range+=" 58000000 00000000 00000000 00000000"                  # FormatSize 88
range+=" 61756473 0000 1000 800000aa00389b71"                  # KSDATAFORMAT_TYPE_AUDIO
range+=" 01000000 0000 1000 800000aa00389b71"                  # KSDATAFORMAT_SUBTYPE_PCM
range+=" 819f5805 56c3 ce11 bf0100aa0055595a"                  # KSDATAFORMAT_SPECIFIER_WAVEFORMATEX
range+=" 02000000 10000000 10000000 80bb0000 80bb0000 10000000" # 2 channels, 16 bits, 48000 Hz
expect 0 '^  returned      104 bytes$' -- ks property --filter 0 --pin 0 Pin DATAINTERSECTION --in "$range"
expect 1 'STATUS_BUFFER_OVERFLOW \(0x80000005\)' -- ks property --filter 0 General COMPONENTID --out 0
# An answer longer than the default buffer is asked for again with a buffer of its size.
expect 0 '^  returned      [0-9]{4,} bytes$' -- ks property --filter 0 --pin 0 Pin DATARANGES
# Both meanings of ks's --out are in its help.
expect 0 '^  --out BYTES' -- ks --help
expect 0 '^  --out FILE +write what the DAC played' -- ks --help
expect 1 '^  returned      72 bytes$' -- ks property --filter 0 General COMPONENTID --out 0
expect 1 '^  win32 error   1168 ERROR_NOT_FOUND$' -- ks property --filter 0 '{11111111-2222-3333-4444-555555555555}' 7
expect 1 '^  win32 error   122 ERROR_INSUFFICIENT_BUFFER$' -- ks property --filter 0 --pin 0 Pin DATAFLOW --out 1
expect 2 "kaldrit ks: filters, property, play or record\?" -- ks
expect 2 "kaldrit ks property: needs --filter N" -- ks property Pin CTYPES
expect 2 "kaldrit ks property: needs SET ID" -- ks property --filter 0 Pin
expect 2 "--pin and --node go separately" -- ks property --filter 0 --pin 0 --node 1 Pin CTYPES
expect 2 "--get and --basic-support go separately" -- ks property --filter 0 --get --basic-support Pin CTYPES
expect 2 "--filter takes a number from 0 to 0 \('kaldrit ks filters' lists them\), not 3" -- ks property --filter 3 Pin CTYPES
expect 2 "SET takes a GUID or one of Pin, .*, not 'Pinn'" -- ks property --filter 0 Pinn 1
expect 2 "ID takes a whole number from 0 to 4294967295 or one of CINSTANCES, .*, not 'FOO'" -- ks property --filter 0 Pin FOO
expect 2 "--set takes bytes as pairs of hex digits" -- ks property --filter 0 Pin 1 --set 0g
expect 2 "--out and --set go separately" -- ks property --filter 0 Pin 1 --set 00 --out 4
# The mixer: node controls through KS properties and events from a user-mode process.
expect 0 '^  mixer +the driver.s volume, mute and mux controls' -- --help
expect 0 'kaldrit mixer set NODE\[.CHANNEL\] VALUE' -- mixer --help
expect 0 'node 6  volume  2 channels, -127.00 to 0.00 dB in steps of 0.5000 dB' -- mixer
expect 0 '^  input 1$' -- mixer
expect 0 '^\{"controls":\[\{"node":5,"kind":"mute","on":false\}' -- mixer --json
expect 0 'analogue output: left -6.50 dB, right -6.50 dB' -- mixer set 6 -6.25
# The restore after a plug gives the device whole decibels, and the node shows what it gave.
expect 0 'after an unplug and a plug: node 6 volume: channel 0 -7.00 dB, channel 1 -7.00 dB' -- mixer set 6 -6.25
expect 0 '^  the device.s analogue output: left -7.00 dB, right -7.00 dB' -- mixer set 6 -6.25
expect 0 'set: node 6 volume: channel 0 0.00 dB, channel 1 -127.00 dB' -- mixer set 6.1 -200
expect 0 'analogue output: left silent, right silent' -- mixer set 5 on
expect 0 'set: node 7 mux: input 2' -- mixer set 7 2
expect 1 'the driver refused it' -- mixer set 7 3
expect 2 'node 1 is no volume, mute or mux' -- mixer set 1 3
expect 2 'a mute has no channels to name' -- mixer set 5.0 on
expect 2 "a mute takes on or off, not 'yes'" -- mixer set 5 yes
expect 2 'NODE\[.CHANNEL\] takes a node number' -- mixer set x 1
expect 2 'needs NODE\[.CHANNEL\] and VALUE' -- mixer set 6
expect 0 '^1\.001 s  node 6 volume: channel 0 -20.00 dB, channel 1 -20.00 dB' -- mixer watch --device front-panel --knob -20@1 --seconds 1.5
expect 0 '^2\.001 s  node 5 mute: on' -- mixer watch --device front-panel --button @2
expect 2 '--knob and --button need --device front-panel' -- mixer watch --knob -20@1
expect 2 "--knob takes DB@S, such as -20@1, not '20'" -- mixer watch --device front-panel --knob 20
expect 2 "--device takes default or front-panel, not 'x'" -- mixer watch --device x
# The formats the device accepts, through the product's KS client as the control panel asks.
expect 0 '^  formats +the render and capture formats the device accepts' -- --help
expect 0 'usage: kaldrit formats \[--speed hs\|fs\] \[--json\]' -- formats --help
expect 0 '^  384000 Hz  1,2 ch    1,2 ch    1,2 ch$' -- formats
expect 0 '^  192000 Hz  -         -         -$' -- formats --speed fs
expect 0 '^   96000 Hz  1,2 ch    1,2 ch    1,2 ch$' -- formats --speed fs
expect 0 'control panel masks: rates 0x0F0, bits 0x7' -- formats --speed fs
expect 0 '"capture":\{"sink_pin":true,"formats":\[\{"rate_hz":44100,"bits":16,"channels":1,"pin":4\}' -- formats --json
expect 2 "kaldrit formats: unknown option '--pin'" -- formats --pin 0
# Streaming through the product's KS client classes, from a thread of the client's own.
expect 0 '^  client +play or record through the product.s KS client classes' -- --help
expect 0 '^ +kaldrit client record \[--speed hs\|fs\]' -- client --help
expect 0 'bit-exact     yes' -- client play --source pattern --seconds 0.2 --speed fs --rate 96000 --bits 32 --drift-ppm -120
expect 0 'bit-exact     yes, from the ADC.s frame' -- client record --source pattern --seconds 0.2 --rate 384000 --bits 16 --drift-ppm 120
expect 0 'bit-exact     yes' -- client play --looped --source pattern --seconds 0.1
expect 0 'event         reset at .*playback went on' -- client play --seconds 0.5 --reset-at 0.2
expect 3 'driver pool   0 blocks left after the device went \(no leak\)' -- client play --seconds 0.5 --unplug-at 0.2
expect 2 '^kaldrit client play: the render pin refused 192000 Hz, 24-bit, 2 channels: the driver answered ERROR_NO_MATCH' -- client play --speed fs --rate 192000
expect 2 "kaldrit client: unknown option '--looped'" -- client record --looped
expect 2 "kaldrit client: play or record\?" -- client
expect 2 "unknown command 'frobnicate'" -- frobnicate
expect 2 "unknown option '--frob'" -- --frob
expect 2 "kaldrit demo: unknown option '--fast'" -- demo --fast
expect 2 "--seconds takes a number above 0" -- demo --seconds -1
expect 2 "--seconds needs a value" -- demo --seconds
expect 2 "--stress-seed takes a whole number" -- demo --stress-seed x
expect 2 "unexpected argument 'x'" -- version x
expect 2 '^usage: kaldrit COMMAND' --

# The exit status says whether any check failed (a count would wrap at 256).
if [ "$failures" -ne 0 ]; then
    echo "$failures command-line checks failed"
    exit 1
fi
echo "all command-line checks passed"
