#!/usr/bin/python3
"""Makes benchmark fixtures from a folder of recordings and their transcripts.

    scripts/make-bench-fixtures.py OUT [--recordings DIR] [--transcription FILE]
                                   [--language en] [--category reading]

writes, for every recording named in the transcription file,

    OUT/<language>/<id>/audio.wav        the recording, copied unchanged
    OUT/<language>/<id>/metadata.json    {"id", "category", "language",
                                          "durationSeconds", "referenceText"}

which is the layout "murmela --bench" reads. Without options it uses the
recordings of Debian's pocketsphinx-testdata package
(/usr/share/pocketsphinx/test/data/librivox) and their "transcription" file.

A transcription file has one line per recording in the form
    <s> what was said </s> (recording-name)
(the sentence markers are optional); the recording is <recording-name>.wav in
the recordings folder. The fixture id is the given prefix (default: the
category) and the part of the name after its last hyphen, so that all
fixtures of one run form one group of the benchmark's selection.
"""

import argparse
import json
import os
import re
import shutil
import sys
import wave

DEFAULT_RECORDINGS = "/usr/share/pocketsphinx/test/data/librivox"

LINE = re.compile(r"^\s*(?:<s>)?\s*(?P<text>.*?)\s*(?:</s>)?\s*\((?P<name>[^()]+)\)\s*$")


def read_transcription(path):
    entries = []
    with open(path, encoding="utf-8") as lines:
        for number, line in enumerate(lines, 1):
            if not line.strip():
                continue
            match = LINE.match(line)
            if not match:
                sys.exit(f"{path}:{number}: not '<s> text </s> (name)': {line.rstrip()}")
            entries.append((match.group("name").strip(), match.group("text").strip()))
    return entries


def duration_seconds(path):
    with wave.open(path, "rb") as recording:
        return recording.getnframes() / float(recording.getframerate())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out", help="the fixtures folder to write (the configuration's fixturesDir)")
    parser.add_argument("--recordings", default=DEFAULT_RECORDINGS, help="folder of the .wav recordings")
    parser.add_argument("--transcription", help="transcription file (default: <recordings>/transcription)")
    parser.add_argument("--language", default="en")
    parser.add_argument("--category", default="reading")
    parser.add_argument("--prefix", help="id prefix (default: the category)")
    options = parser.parse_args()

    transcription = options.transcription or os.path.join(options.recordings, "transcription")
    if not os.path.isfile(transcription):
        sys.exit(f"no transcription file at {transcription} (is pocketsphinx-testdata installed?)")
    prefix = options.prefix or options.category

    written = 0
    for name, text in read_transcription(transcription):
        source = os.path.join(options.recordings, name + ".wav")
        if not os.path.isfile(source):
            sys.exit(f"{transcription}: no recording {source}")
        fixture_id = f"{prefix}_{name.rsplit('-', 1)[-1]}"
        folder = os.path.join(options.out, options.language, fixture_id)
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(source, os.path.join(folder, "audio.wav"))
        metadata = {
            "id": fixture_id,
            "category": options.category,
            "language": options.language,
            "durationSeconds": duration_seconds(source),
            "referenceText": text,
        }
        with open(os.path.join(folder, "metadata.json"), "w", encoding="utf-8") as out:
            json.dump(metadata, out, ensure_ascii=False, indent=2, sort_keys=True)
            out.write("\n")
        written += 1
    print(f"{written} fixtures in {os.path.join(options.out, options.language)}")


if __name__ == "__main__":
    main()
