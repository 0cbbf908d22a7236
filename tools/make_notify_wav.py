#!/usr/bin/python3
"""Writes resources/notify.wav: the short two-note chime Tarvolin plays after
a send (0.4 s, 22,050 Hz, 16-bit mono). Run it again only to change the
sound; the WAV file is kept in the repository."""
import math
import struct
import sys
import wave

RATE = 22050
NOTES = [(880.0, 0.16), (1318.5, 0.24)]  # A5, then E6


def samples():
    for frequency, length in NOTES:
        count = int(RATE * length)
        for i in range(count):
            t = i / RATE
            attack = min(1.0, i / (RATE * 0.005))
            decay = math.exp(-5.0 * t / length)
            value = math.sin(2 * math.pi * frequency * t) + 0.3 * math.sin(4 * math.pi * frequency * t)
            yield int(0.45 * 32767 * attack * decay * value / 1.3)


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else 'resources/notify.wav'
    with wave.open(target, 'wb') as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(b''.join(struct.pack('<h', s) for s in samples()))


if __name__ == '__main__':
    main()
