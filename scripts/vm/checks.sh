# shellcheck shell=bash
# What both guest scripts share: the result lines that scripts/vm-test counts
# on the serial console, the wiring of the SPI peripheral on BCM pins 8-11
# (spi-gpio, whose received bits follow the level of MISO, GPIO 9), and the end
# of the boot.

# One result line per check: "vm-check: ok NAME", "vm-check: FAIL NAME" with
# what differed, or "vm-check: skip NAME (why)".
check() {  # NAME EXPECTED ACTUAL
    if [ "$2" == "$3" ]; then
        echo "vm-check: ok $1"
    else
        echo "vm-check: FAIL $1"
        diff <(echo "$2") <(echo "$3") | sed 's/^/    /'
    fi
}

fail() {  # NAME WHY...
    local name=$1
    shift
    echo "vm-check: FAIL $name: $*"
}

skip() {  # NAME WHY
    echo "vm-check: skip $1 ($2)"
}

# Runs COMMAND until it succeeds, at most SECONDS seconds.
wait_for() {  # SECONDS COMMAND...
    local tries=$(($1 * 5))
    shift
    while ! "$@" >/dev/null 2>&1; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.2
    done
}

# The SoC's GPIO chip, as gpiodetect names it ("gpiochip1").
soc_chip() {
    gpiodetect | sed -n 's/^\(gpiochip[0-9]*\) \[pinctrl-bcm2835\] (54 lines)$/\1/p'
}

# Binds spidev to the device of the peripheral, as the kernel's documentation
# says for a device that names no spidev-compatible chip.
bind_spidev() {
    local device=/sys/bus/spi/devices/spi0.0
    wait_for 10 test -e "$device" || return 1
    echo spidev >"$device/driver_override"
    echo spi0.0 >/sys/bus/spi/drivers_probe
    wait_for 10 test -c /dev/spidev0.0
}

# Puts the SPI bus on the pins with MISO at LEVEL. QEMU's GPIO model has no
# external inputs: an input reads what was last driven on the line, so MISO is
# driven and released before spi-gpio takes it as its input.
spi_with_miso() {  # LEVEL
    modprobe -r spi-gpio 2>/dev/null || true
    gpioset "$(soc_chip)" 9="$1" || return 1
    modprobe spi-gpio || return 1
    bind_spidev
}

# The end of the boot: the last line the host waits for, then a restart,
# which QEMU (-no-reboot) takes as the end. bcm2835_wdt is the board's only
# way to restart.
finish() {
    echo "vm-check: done"
    sync
    modprobe bcm2835_wdt 2>/dev/null || true
    echo b >/proc/sysrq-trigger
    sleep 30
}
