#!/usr/bin/env bash
# Rewrites the engine's fuzz seed corpora (engine/fuzz/corpus/) from the fixture scripts:
# card images for the volume walks, small real files for the structure checks, drives of a
# few such files for the deep pass, and the first sector of some of them as the patterns the
# scaled deep pass repeats. The output is deterministic on the same package versions; commit
# what changed. Needs the packages of the fixture scripts (make deps).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-corpus -G Ninja -DCMAKE_BUILD_TYPE=Release -DTSN_BENCH=OFF >/dev/null
cmake --build build-corpus --target engine_make_corpus >/dev/null

fixtures=build-corpus/fixtures
for set in audio carve container document flac image riff stream tiff; do
  tools/fixtures/${set}_samples.sh "$fixtures/$set-samples"
done
sample() { echo "$fixtures/$1"; }

corpus=engine/fuzz/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$corpus"/{volumes,deep,deep_scaled,structure}
mkdir -p "$corpus"/{volumes,deep,deep_scaled,structure}

# Card images, cut after their last byte that is not zero below a limit: the walks read
# little beyond the file systems' own structures, the photos at the far end of the cards fall
# away, and the corpus stays small. The partitioned disk keeps only its tables and the first
# partition's boot region.
cut_image() {  # KIND MAX_BYTES
  tools/fixtures/make_fat_image.py --kind "$1" "$work/$1.img" >/dev/null
  python3 - "$work/$1.img" "$2" "$corpus/volumes/$1" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()[: int(sys.argv[2])]
end = len(data.rstrip(b"\0"))
open(sys.argv[3], "wb").write(data[: -(-end // 512) * 512])
PY
}
cut_image fat16 $((256 << 10))
cut_image fat32 $((1 << 20))
cut_image fat32-root-loop $((1 << 20))
cut_image exfat $((2304 << 10))
cut_image gpt $(((1 << 20) + (64 << 10)))

# Whole files of every family with a structure check; the transport stream is cut to a few
# packets, which the check must still judge.
head -c $((188 * 170)) "$(sample stream-samples/movie.ts)" >"$work/movie.ts"
for file in document-samples/{page.pdf,plain.zip,document.docx,sheet.ods,book.epub,app.apk} \
  document-samples/{letter.doc,mail.msg,setup.msi,archive.7z,new.rar,old.rar} \
  document-samples/{records.sqlite,compressed.cab} riff-samples/{odd.wav,parts.avi,alaw.aif} \
  flac-samples/stereo8-b200.flac audio-samples/{audio.ogg,audio.opus,low.mp3,audio.aac} \
  container-samples/{audio.mkv,vp8.webm,audio.wma} image-samples/layers.psd \
  riff-samples/single.mid stream-samples/{movie.flv,movie.vob}; do
  build-corpus/engine/engine_make_corpus "$(sample "$file")" "$corpus/structure/$(basename "$file")"
done
build-corpus/engine/engine_make_corpus "$work/movie.ts" "$corpus/structure/movie.ts"

# Drives holding a few files each, every file on a sector of its own after a gap of zeros,
# and single files as the whole drive.
pack() {  # NAME FILE...
  python3 - "$corpus/deep/$1" "${@:2}" <<'PY'
import sys
out = bytearray()
for path in sys.argv[2:]:
    out += bytes(4096) + open(path, "rb").read()
    out += bytes(-len(out) % 512)
open(sys.argv[1], "wb").write(out)
PY
}
pack photos "$(sample carve-samples/photo.jpg)" "$(sample carve-samples/progressive.jpg)" \
  "$(sample image-samples/animated.gif)" "$(sample image-samples/core.bmp)" \
  "$(sample carve-samples/photo.heic)" "$(sample carve-samples/movie.mp4)"
pack documents "$(sample document-samples/page.pdf)" "$(sample document-samples/document.docx)" \
  "$(sample document-samples/letter.doc)" "$(sample document-samples/archive.7z)" \
  "$(sample document-samples/new.rar)" "$(sample document-samples/compressed.cab)"
pack media "$(sample riff-samples/odd.wav)" "$(sample audio-samples/low.mp3)" \
  "$(sample audio-samples/audio.ogg)" "$(sample container-samples/audio.mkv)" \
  "$(sample riff-samples/single.mid)" "$(sample tiff-samples/little.tif)"
for file in carve-samples/image.png flac-samples/stereo8-b200.flac stream-samples/movie.flv \
  container-samples/audio.wma; do
  cp "$(sample "$file")" "$corpus/deep/$(basename "$file")"
done

# The scaled deep pass's first byte sets the block (1 to 8 sectors) and whether the pattern
# fills it; the second, the drive's size (2 to 32 MiB). First a file's first sector in every
# sector of a 2 MiB drive.
for file in carve-samples/photo.jpg carve-samples/image.png document-samples/plain.zip \
  document-samples/page.pdf audio-samples/low.mp3 audio-samples/audio.ogg \
  container-samples/audio.mkv riff-samples/odd.wav; do
  { printf '\x00\x00'; head -c 510 "$(sample "$file")"; } >"$corpus/deep_scaled/$(basename "$file")"
done
# Headers that start over at every sector: each carver then begins on every sector of the
# drive, which is where a walk that reads more than it moves shows.
for file in carve-samples/photo.jpg carve-samples/movie.mp4 document-samples/letter.doc \
  document-samples/archive.7z audio-samples/low.mp3 audio-samples/audio.flac \
  container-samples/audio.mkv stream-samples/movie.ts; do
  { printf '\x08\x00'; head -c 32 "$(sample "$file")"; } >"$corpus/deep_scaled/filled-$(basename "$file")"
done

# JPEG headers whose segments chain on through every sector of an 8 MiB drive: once the deep
# pass took minutes on such a card.
printf '\x00\x06\xff\xd8\xff\xe1\xff\xfe' >"$corpus/deep_scaled/chained-jpeg-headers"
