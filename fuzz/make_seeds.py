#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/TARGET/.

The layouts are those the targets read (see the comment at the top of each
*_fuzz.cpp): little-endian integers, one operation byte and its operands at
a time. Run again after changing a layout; the fuzzers keep what they find
elsewhere, so the corpus in the tree stays these few readable cases.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def i32(v):
    return struct.pack("<i", v)


def u16(v):
    return struct.pack("<H", v)


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# classify_reply: name, size, resume position, mode, then operations: 0 the
# chunk arrives, 1 it is lost, 2 a late answer (index), 3 another upload's
# answer (how, where), 4 an impossible claim (how, by), 5 a cut answer
# (length), 6 any bytes (length, bytes). The raw mode adds a chunk length
# and takes operations of its own: odd a shaped answer, even any bytes.
def chunk_state(name, size, resume, raw=False, length=None):
    out = bytes([len(name)]) + name + i32(size) + i32(resume) + bytes([1 if raw else 0])
    return out + (i32(length) if raw else b"")


ARRIVES, LOST = bytes([0]), bytes([1])


def late(index):
    return bytes([2, index])


def other_upload(how, where=0):
    return bytes([3, how, where])


def claim(how, by):
    return bytes([4, how]) + i32(by)


def cut(length):
    return bytes([5]) + u16(length)


def any_bytes(data):
    return bytes([6]) + u16(len(data)) + data


def ack(name, size, offset):
    return name.ljust(256, b"\0") + i32(size) + i32(offset)


s = chunk_state(b"test.avi", 10240, 0)
write("classify_reply", "whole_upload", s + ARRIVES + ARRIVES + ARRIVES)
write("classify_reply", "lost_then_late", s + LOST + ARRIVES + late(0) + LOST + late(0) + ARRIVES + late(1))
write("classify_reply", "wrong_name_and_size", s + other_upload(1, 2) + other_upload(1, 8) + other_upload(6) + ARRIVES)
write("classify_reply", "impossible_claims", s + claim(0, 5) + claim(1, 100) + claim(2, 0) + ARRIVES)
write("classify_reply", "short_after_whole", s + ARRIVES + cut(100) + cut(0) + cut(263) + ARRIVES)
write("classify_reply", "raw_reply", s + ARRIVES + any_bytes(ack(b"test.avi", 10240, 8192)))
write("classify_reply", "near_int32_limit",
      chunk_state(b"test.avi", 0x7fffffff, 0x7fffffff - 10, raw=True, length=4096) + bytes([1, 3]) + i32(0)
      + bytes([7]) + bytes([9]) + u16(100))


# receiver_datagram: a limits byte, then operations.
def record(name_pick, size, offset, length, peer=0):
    return bytes([1 | peer << 2, name_pick]) + i32(size) + i32(offset) + i32(length)


def record_named(name, size, offset, length, peer=0):
    return bytes([1 | peer << 2, 200, len(name)]) + name + i32(size) + i32(offset) + i32(length)


def next_chunk(peer=None):
    return bytes([2 | (4 | peer << 3 if peer is not None else 0)])


def request_again(peer=None):
    return bytes([2 | 8 | (4 | peer << 4 if peer is not None else 0)])


def raw(data, length=None):
    length = len(data) if length is None else length
    return bytes([0]) + u16(length) + data[:min(length, 4364)] + b"\0" * max(0, min(length, 4364) - len(data))


def tick(units):
    return bytes([3]) + u16(units)


def data_message(name, size, offset, length):
    return name.ljust(256, b"\0") + i32(size) + i32(offset) + b"\0" * 4096 + i32(length)


write("receiver_datagram", "upload_of_three_chunks",
      bytes([0]) + record(0, 10000, 0, 0) + next_chunk() + next_chunk() + next_chunk() + request_again())
write("receiver_datagram", "write_behind_upload",
      bytes([2]) + record(0, 10000, 0, 0) + next_chunk() + bytes([0x82]) + next_chunk() + request_again()
      + next_chunk())
write("receiver_datagram", "empty_file", bytes([0]) + record(1, 0, 0, 0) + request_again())
write("receiver_datagram", "raw_request_and_chunk",
      bytes([0]) + raw(data_message(b"b", 5, 0, 0)) + raw(data_message(b"b", 5, 0, 5)))
write("receiver_datagram", "lengths_around_the_record",
      bytes([0]) + raw(b"", 0) + raw(data_message(b"b", 5, 0, 0), 4363) + raw(data_message(b"b", 5, 0, 0), 4365)
      + raw(ack(b"b", 5, 0)))
write("receiver_datagram", "hostile_fields",
      bytes([1]) + record(8, 100, 0, 1) + record(7, 100, 0, 1) + record(0, -1, 0, 0) + record(0, 100, -5, 1)
      + record(0, 100, 0, 4097) + record(0, 100, 0, -1) + record(0, 100, 99, 2) + record(0, 200000, 0, 0)
      + record(255, 100, 0, 0) + b"\xff" * 256)
write("receiver_datagram", "idle_then_picked_up_from_disk",
      bytes([0]) + record(2, 9000, 0, 0) + next_chunk() + tick(200) + next_chunk() + next_chunk())
write("receiver_datagram", "taken_over",
      bytes([0]) + record(0, 9000, 0, 0, peer=0) + next_chunk() + request_again(peer=1) + next_chunk()
      + next_chunk(peer=1) + next_chunk(peer=1))
write("receiver_datagram", "table_full",
      bytes([0]) + record(0, 9000, 0, 0) + record(1, 9000, 0, 0) + record(2, 9000, 0, 0)
      + record_named(b"fourth", 9000, 0, 0) + tick(100) + record_named(b"fifth", 9000, 0, 0))
