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


# classify_reply: name, size, offset, dataLen, mode, then operations.
def chunk_state(name, size, offset, length, raw=False):
    return bytes([len(name)]) + name + i32(size) + i32(offset) + i32(length) + bytes([1 if raw else 0])


def crafted(choice, alter=0, short=None, extra_u16=0, extra_i32=0, alter_args=b""):
    code = 1 | (choice << 1) | (alter << 4) | (0x40 if short is not None else 0)
    out = bytes([code]) + u16(extra_u16) + i32(extra_i32) + alter_args
    if short is not None:
        out += u16(short)
    return out


def ack(name, size, offset):
    return name.ljust(256, b"\0") + i32(size) + i32(offset)


s = chunk_state(b"test.avi", 10240, 0, 4096)
write("classify_reply", "whole_upload", s + crafted(0) + crafted(0) + crafted(0))
write("classify_reply", "stale_then_accepted", s + crafted(3) + crafted(5) + crafted(0) + crafted(3))
write("classify_reply", "wrong_name_and_size",
      s + crafted(0, alter=1, alter_args=bytes([2, 1])) + crafted(0, alter=2, alter_args=bytes([3])) + crafted(0))
write("classify_reply", "short_after_whole",
      s + crafted(0) + crafted(0, short=100) + crafted(0, short=0) + bytes([0]) + u16(263) + ack(b"test.avi", 10240, 12288)[:263])
write("classify_reply", "raw_reply", s + bytes([0]) + u16(264) + ack(b"test.avi", 10240, 4096))
write("classify_reply", "near_int32_limit",
      chunk_state(b"test.avi", 0x7fffffff, 0x7fffffff - 10, 4096, raw=True) + crafted(0) + crafted(7, extra_i32=-0x80000000))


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
