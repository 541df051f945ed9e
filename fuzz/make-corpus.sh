#!/usr/bin/env bash
# Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/: a few small, valid
# messages each, so that the fuzzers start from the real wire forms instead of having to find
# them. The files are checked in; run this again after a wire form changes.
#
# Every seed is spelled out below in hexadecimal, laid out as the target reads its input (see
# the comment at the top of each *_fuzzer.cpp). Ints are 4 bytes, least significant first.
set -euo pipefail
cd "$(dirname "$0")/corpus"

# seed TARGET NAME HEX...: writes the bytes given as hexadecimal words (blanks are ignored).
seed() {
  local target=$1 name=$2
  shift 2
  mkdir -p "$target"
  local hex
  hex=$(echo "$*" | tr -d ' \n')
  printf '%s' "$hex" | xxd -r -p > "$target/$name"
}

# ASCII text as hexadecimal.
text() { printf '%s' "$1" | xxd -p | tr -d '\n'; }

# "DATETIME" and "datetime" with their 4-byte lengths, as the handshake carries texts.
service="08000000 $(text DATETIME)"
module="08000000 $(text datetime)"
checksum="20000000 $(text C2D212D14097F63980A1F3EF1FF5D245)"
# 32 bytes: a nonce or a proof.
thirty_two="$(printf 'a5%.0s' $(seq 32))"
# Magic "VORQ", protocol version 2, service, one module, the client's nonce.
hello="$(text VORQ) 0200 $service 01000000 $module $thirty_two"
hello_length=$(printf '%08x' $(( $(echo "$hello" | tr -d ' ' | wc -c) / 2 )))
hello_length_le="${hello_length:6:2}${hello_length:4:2}${hello_length:2:2}${hello_length:0:2}"
ack="$(text VORQ) 0200 $checksum"
# The server nonce and the server proof; the client proof.
challenge="$thirty_two $thirty_two"
proof="$thirty_two"

# Requests of the Dummy interface: object id, module id, method id, arguments.
connect="00000000 00 00000000"
call0="00000000 01 02000000"
call1="01000000 01 02000000"
release1="01000000 01 01000000 01000000"

# frame: limit selector, chunking seed, then frames (length, request id, kind, payload).
seed frame hello-frame 03 01 "$hello_length_le" 00000000 04 "$hello"
seed frame request-reply 02 07 09000000 01000000 01 "$call0" 00000000 01000000 02
seed frame error-frame 02 2a 04000000 05000000 03 "$(text oops)"

# handshake: target selector (0 hello, 1 hello ack, 2 challenge, 3 proof, 4 first frame,
# 5 the server's state machine, 6 a status report, 7 the client's end), then its input. For 5:
# flags (bit 0 TCP, bit 1 the peer knows the secret), then frames; a proof frame with no payload
# stands for the right proof.
seed handshake hello 00 "$hello"
seed handshake hello-ack 01 "$ack"
seed handshake challenge 02 "$challenge"
seed handshake proof 03 "$proof"
seed handshake hello-frame 04 "$hello_length_le" 00000000 04 "$hello"
seed handshake server-unix 05 00 "$hello_length_le" 00000000 04 "$hello"
seed handshake server-tcp-proven 05 03 "$hello_length_le" 00000000 04 "$hello" \
  00000000 00000000 07
seed handshake server-tcp-guessed 05 01 "$hello_length_le" 00000000 04 "$hello" \
  20000000 00000000 07 "$proof"
# A hello that asks for the status (request id bit 16), and a status report of one client.
seed handshake server-status 05 00 "$hello_length_le" 00000100 04 "$hello"
seed handshake status-report 06 0100 "$service" "10000000 $(text unix:/run/x.sock)" \
  01000000 "04000000 $(text unix)" 39300000 e803000000000000 01000000 01000000 \
  "0c000000 $(text unix peer 1)" "04000000 $(text unix)" 0a00000000000000 \
  0300000000000000 00000000 01000000 00000000
# 7 the client's end: flags (bit 0 TCP, bit 1 the client holds the secret, bit 2 it offers shared
# memory), then the server's frames; a challenge frame with no payload stands for the right one.
refusal="$(text 'not allowed')"
seed handshake client-unix-ack 07 04 2a000000 01000000 05 "$ack"
seed handshake client-refused 07 00 0b000000 00000000 03 "$refusal"
seed handshake client-tcp-proven 07 07 00000000 00000000 06 2a000000 01000000 05 "$ack" \
  04000000 00000000 08 "$(text name)"
seed handshake client-tcp-guessed 07 03 40000000 00000000 06 "$challenge" \
  2a000000 00000000 05 "$ack"

# shm_ring: ring size, limit and budget (09: 256-byte rings, 1 KiB limit; 08: 64-byte rings;
# 18: 64-byte rings, 1 KiB limit, a budget of 256 bytes for frames still arriving), then
# operations: 00 frame (kind, id, length), 01 piece (size), 02 poke, 03 head, 06 poll, 07 next,
# 08 arm, 09 header (field, value), 0a reply tail, 0b reply consumer sleep, 0c write (length),
# 0d move (by: the producer's index, right after the reader's next load of it).
seed shm_ring honest-frames 09 00 00 01 0400 01 ff00 06 00 00 02 0000 01 ff00 07
seed shm_ring big-frame-in-pieces 08 00 00 05 2c01 \
  01 4000 06 01 4000 06 01 4000 06 01 4000 06 01 4000 06 01 4000 06 00 00 06 0100 01 4000 06
seed shm_ring hostile-head 09 00 00 01 0400 01 ff00 03 ffffff7f 06
seed shm_ring header-rewrite 09 09 02 00010000 09 00 00000000
seed shm_ring hostile-consumer 09 0c 0400 0a 05000000 0c 0400 0b 02 0c 0000
seed shm_ring eventfd-wake 09 08 00 00 03 0000 01 ff00 08
seed shm_ring moving-head 08 00 00 05 2c01 \
  01 4000 0d 40 06 01 4000 0d c0 07 01 4000 0d 01 08 01 4000 0d 40 06 01 4000 06 01 4000 06
seed shm_ring refused-frame 18 00 00 05 2c01 \
  01 4000 06 01 4000 0d 40 06 01 4000 06 01 4000 06 01 4000 06 01 4000 06 00 00 06 0400 01 4000 06

# dispatch: requests, each after a length byte.
seed dispatch connect 09 "$connect"
seed dispatch call 09 "$call0"
seed dispatch connect-call-release 09 "$connect" 09 "$call1" 0d "$release1" 09 "$call1"
seed dispatch unsupported-method 09 00000000 00 07000000

# marshallers: field count - 1, one codec byte per field (0 String, 1 DateTime, 2 reference,
# 3 Int; +4 on the server end), then the message.
seed marshallers string 00 00 "05000000 $(text 1.0.0)"
seed marshallers datetime 00 05 e8070000 03000000 07000000 09000000 05000000 00000000
seed marshallers connect-reply 01 02 00 "01000000 05000000 $(text 1.0.0)"
seed marshallers server-reference 00 06 01000000
seed marshallers mixed 03 01 06 03 00 \
  ffffffff 00000080 07000000 09000000 05000000 00000000 01000000 2a000000 "00000000"
