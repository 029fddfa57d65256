#!/usr/bin/python3
"""Measures and judges bounces of the held chord 60/64/67 over the low key 40 (the session that
tests/integration/ardour_session.lua makes, or organ-render playing the same notes).

  bounce_check.py measure WAV RATE
      prints the bounce's measures as JSON; exits 1 when the file cannot be read.
  bounce_check.py judge RATE BOUNCE REFERENCE DEFAULT [REOPENED]
      checks BOUNCE: its rate, its level, the chord's pitches, and that its registration is
      the one in REFERENCE (the organ's own render with the same settings) and not the one in
      DEFAULT (its render with none); with REOPENED, that the bounce of the reopened session
      sounds as BOUNCE does. One line per check; exits 1 when any fails.
  bounce_check.py midi FILE
      writes the session's notes as a MIDI file, for organ-render.
"""
import json
import struct
import sys

import numpy as np

CHORD_HZ = (261.63, 329.63, 392.00)  # keys 60, 64, 67 at A = 440 Hz
LOW_HZ = 82.41                        # key 40
HELD = (0.0, 4.0)                     # the notes' span in seconds
WINDOW = (1.0, 3.8)                   # steady part of the held notes, start-up and release left out
SILENT_DBFS = -60.0                   # first sound: the first sample above this

# Bands whose levels show the registration: the upper manual's 16' (an octave under the chord)
# and 8' (the chord), the lower manual's 8' and 2 2/3' (key 40 and its third harmonic). Key 64
# is left out of the upper bands: key 40's 4' and 2' sound at its 16' and 8'.
BANDS = {
    "upper 16'": [CHORD_HZ[0] / 2, CHORD_HZ[2] / 2],
    "upper 8'": [CHORD_HZ[0], CHORD_HZ[2]],
    "lower 8'": [LOW_HZ],
    "lower 2 2/3'": [LOW_HZ * 3],
}


def read_wav(path):
    """(rate, frames x channels float array) of a PCM or float WAV file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a WAV file")
    pos, fmt, frames = 12, None, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
            if fmt[0] == 0xFFFE and len(body) >= 26:
                fmt = (struct.unpack("<H", body[24:26])[0],) + fmt[1:]
        elif tag == b"data":
            frames = body
        pos += 8 + size + (size & 1)
    if fmt is None or frames is None:
        raise ValueError(f"{path}: no fmt or data chunk")
    code, channels, rate, _, _, bits = fmt
    if code == 3 and bits == 32:
        samples = np.frombuffer(frames, dtype="<f4").astype(np.float64)
    elif code == 1 and bits == 16:
        samples = np.frombuffer(frames, dtype="<i2") / 32768.0
    elif code == 1 and bits == 32:
        samples = np.frombuffer(frames, dtype="<i4") / 2147483648.0
    else:
        raise ValueError(f"{path}: format {code} with {bits} bits is not read here")
    usable = len(samples) // channels * channels
    return rate, samples[:usable].reshape(-1, channels)


def db(x):
    return 20.0 * np.log10(max(float(x), 1e-12))


def spectrum(mono, rate):
    """Magnitude spectrum of the steady window (Hann, zero-padded to 8x for fine peaks)."""
    a, b = int(WINDOW[0] * rate), int(WINDOW[1] * rate)
    seg = mono[a:b]
    n = 1 << int(np.ceil(np.log2(len(seg) * 8)))
    mag = np.abs(np.fft.rfft(seg * np.hanning(len(seg)), n)) / (len(seg) / 4)
    return np.fft.rfftfreq(n, 1.0 / rate), mag


def peak_hz(freqs, mag, near, span=5.0):
    sel = (freqs > near - span) & (freqs < near + span)
    return float(freqs[sel][np.argmax(mag[sel])])


def band_db(freqs, mag, centres, span=2.0):
    """Level of a set of partials: the energy within span Hz of each."""
    energy = sum(float(np.sum(mag[(freqs > c - span) & (freqs < c + span)] ** 2)) for c in centres)
    return 10.0 * np.log10(max(energy, 1e-24))


def measure(path, rate_expected):
    rate, x = read_wav(path)
    mono = x.mean(axis=1)
    a, b = int(WINDOW[0] * rate), int(WINDOW[1] * rate)
    loud = np.nonzero(np.abs(mono) > 10 ** (SILENT_DBFS / 20))[0]
    freqs, mag = spectrum(mono, rate)
    return {
        "file": path,
        "rate": rate,
        "rate_expected": rate_expected,
        "seconds": len(x) / rate,
        "peak_dbfs": round(db(np.max(np.abs(x))), 2) if len(x) else -240.0,
        "held_rms_dbfs": round(db(np.sqrt(np.mean(mono[a:b] ** 2))), 2) if b <= len(mono) else -240.0,
        "first_sound_s": round(float(loud[0] / rate), 4) if len(loud) else None,
        "chord_peaks_hz": [peak_hz(freqs, mag, f) for f in CHORD_HZ],
        "bands_db": {k: band_db(freqs, mag, v) for k, v in BANDS.items()},
    }


MAX_SHIFT = 64  # samples


def best_alignment(x, y, start, max_shift):
    """(shift, residue in dB under x) of y against x from start on, at the shift within
    +-max_shift samples that leaves the least."""
    end = len(x) - max_shift
    ref = x[start:end]
    level = db(np.sqrt(np.mean(ref ** 2)))
    best = None
    for shift in range(-max_shift, max_shift + 1):
        r = db(np.sqrt(np.mean((ref - y[start + shift:end + shift]) ** 2))) - level
        if best is None or r < best[1]:
            best = (shift, r)
    return best


def registration(m):
    """Band levels against the upper 8' (the chord) and the lower 8' (key 40): independent of
    the master volume and of how loud the host plays the track."""
    b = m["bands_db"]
    return {
        "upper 16' - upper 8'": b["upper 16'"] - b["upper 8'"],
        "lower 2 2/3' - lower 8'": b["lower 2 2/3'"] - b["lower 8'"],
    }


def judge(rate, bounce, reference, default, reopened=None):
    results = []

    def check(name, ok, detail):
        results.append(ok)
        print(f"{'ok  ' if ok else 'FAIL'} {name}: {detail}")

    m = measure(bounce, rate)
    check("rate", m["rate"] == rate, f"{m['rate']} Hz, session {rate} Hz")
    check("length", m["seconds"] >= WINDOW[1], f"{m['seconds']:.3f} s")
    check("level", m["held_rms_dbfs"] > -40.0,
          f"{m['held_rms_dbfs']:.1f} dBFS RMS while the notes are held (peak {m['peak_dbfs']:.1f}), above -40")
    peaks = m["chord_peaks_hz"]
    check("pitch", all(abs(p - f) <= 1.0 for p, f in zip(peaks, CHORD_HZ)),
          "chord peaks " + "/".join(f"{p:.2f}" for p in peaks) + " Hz, within 1 Hz of "
          + "/".join(f"{f:.2f}" for f in CHORD_HZ))
    first = m["first_sound_s"]
    print(f"info first sound at {'none' if first is None else f'{first:.4f} s'}")

    # The saved settings are in effect: each registration measure lies within 3 dB of the
    # organ's own render with them, and the render without them differs by more than 6 dB,
    # so a bounce at the defaults cannot pass.
    if reference and default:
        mref, mdflt = measure(reference, rate), measure(default, rate)
        d = m["held_rms_dbfs"] - mref["held_rms_dbfs"]
        check("level against the organ's own", abs(d) <= 1.0,
              f"bounce {m['held_rms_dbfs']:.2f} dBFS, organ with the settings {mref['held_rms_dbfs']:.2f}"
              f" ({d:+.2f} dB), at defaults {mdflt['held_rms_dbfs']:.2f}")
        ref, dflt, got = registration(mref), registration(mdflt), registration(m)
        for k in got:
            apart = abs(ref[k] - dflt[k])
            check(f"registration {k}",
                  abs(got[k] - ref[k]) <= 3.0 and abs(got[k] - dflt[k]) > 6.0,
                  f"bounce {got[k]:.1f} dB, organ with the settings {ref[k]:.1f} dB, at defaults {dflt[k]:.1f} dB"
                  f" ({apart:.1f} dB apart)")

    # The reopened session sounds as the saved one: same level, same registration, same pitch.
    if reopened:
        r = measure(reopened, rate)
        check("reopened rate", r["rate"] == rate, f"{r['rate']} Hz")
        d = r["held_rms_dbfs"] - m["held_rms_dbfs"]
        check("reopened level", abs(d) <= 0.5, f"{r['held_rms_dbfs']:.2f} dBFS against {m['held_rms_dbfs']:.2f} ({d:+.2f} dB)")
        worst = max(abs(r["bands_db"][k] - m["bands_db"][k]) for k in BANDS)
        check("reopened registration", worst <= 1.0, f"bands within {worst:.2f} dB of the saved session's bounce")
        # The organ plays the same notes with the same state the same way: anything left over
        # beyond rounding is a setting that did not come back. Left out: the first half second,
        # as each key's click has a random pitch and level, different in every run (about 20 ms
        # at the notes' start; its echo in the reverb fades below -60 dB); and a shift of a few
        # samples, which is shown (at 96 kHz the whole bounce has come out 16 samples apart).
        _, a = read_wav(bounce)
        _, b = read_wav(reopened)
        n = min(len(a), len(b))
        cut = int(0.5 * rate)
        shift, later = best_alignment(a[:n, 0], b[:n, 0], cut, MAX_SHIFT)
        check("reopened waveform", n == len(a) == len(b) and later <= -40.0,
              f"difference {later:.1f} dB under the saved session's bounce after 0.5 s (at most -40),"
              f" shifted by {shift} samples")
        head = db(np.sqrt(np.mean((a[:cut] - b[:cut]) ** 2))) - db(np.sqrt(np.mean(a[:cut] ** 2)))
        print(f"info reopened waveform before 0.5 s: difference {head:.1f} dB")
        check("reopened pitch", all(abs(p - q) <= 0.5 for p, q in zip(r["chord_peaks_hz"], peaks)),
              "/".join(f"{p:.2f}" for p in r["chord_peaks_hz"]) + " Hz")
    return all(results)


def vlq(n):
    out = [n & 0x7F]
    while n > 0x7F:
        n >>= 7
        out.insert(0, 0x80 | (n & 0x7F))
    return bytes(out)


def write_midi(path):
    """Type 0, 480 ticks a beat at 120 beats a minute: keys 40, 60, 64, 67 on channel 1 for 4 s."""
    keys = (40, 60, 64, 67)
    ev = b"\x00\xff\x51\x03\x07\xa1\x20"  # tempo 500000 us a beat
    for k in keys:
        ev += bytes([0x00, 0x90, k, 100])
    ticks = int(HELD[1] * 2 * 480)
    for i, k in enumerate(keys):
        ev += vlq(ticks if i == 0 else 0) + bytes([0x80, k, 0])
    ev += b"\x00\xff\x2f\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480))
        f.write(b"MTrk" + struct.pack(">I", len(ev)) + ev)


def main(argv):
    if len(argv) == 3 and argv[0] == "measure":
        try:
            print(json.dumps(measure(argv[1], int(argv[2])), indent=1))
        except (OSError, ValueError) as e:
            print(e, file=sys.stderr)
            return 1
        return 0
    if len(argv) in (5, 6) and argv[0] == "judge":
        try:
            return 0 if judge(int(argv[1]), argv[2], argv[3] or None, argv[4] or None,
                              argv[5] if len(argv) == 6 else None) else 1
        except (OSError, ValueError) as e:
            print(f"FAIL {e}")
            return 1
    if len(argv) == 2 and argv[0] == "midi":
        write_midi(argv[1])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
