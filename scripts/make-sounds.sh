#!/usr/bin/env bash
# Regenerates the feedback sounds in resources/sounds with sox. The files are
# committed; run this only to change them.
set -euo pipefail
out="$(dirname "$0")/../resources/sounds"
mkdir -p "$out"
common=(-r 22050 -c 1 -b 16)
# Basso: a low, soft double thud (a refusal or an error).
sox -n "${common[@]}" "$out/Basso.wav" synth 0.28 sine 180 sine 120 remix 1,2 fade q 0.005 0.28 0.22 gain -6
# Pop: a short bright pop (a recording has started).
sox -n "${common[@]}" "$out/Pop.wav" synth 0.07 sine 1400-700 fade q 0.002 0.07 0.05 gain -4
# Morse: two quick high ticks (the text was pasted).
sox -n "${common[@]}" /tmp/murmela-tick.wav synth 0.045 sine 1900 fade q 0.002 0.045 0.03 gain -6
sox -n "${common[@]}" /tmp/murmela-gap.wav trim 0 0.05
sox /tmp/murmela-tick.wav /tmp/murmela-gap.wav /tmp/murmela-tick.wav "$out/Morse.wav"
rm -f /tmp/murmela-tick.wav /tmp/murmela-gap.wav
