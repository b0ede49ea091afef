#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A Modbus RTU slave made of pymodbus's own parts, for interoperability tests of our master.

The values are encoded by pymodbus (BinaryPayloadBuilder, big-endian bytes and words) and
framed by pymodbus's RTU framer, so a word-order, signedness or address mistake that our
master shares with our own simulator cannot pass.

It answers on a pseudo-terminal: the first line on stdout is the device path the master
opens. With --tcp it listens on 127.0.0.1 instead (--listen-host, such as ::1; --listen-port,
any free port by default) and frames the replies with pymodbus's socket framer (Modbus TCP,
"socket") or its RTU framer (RTU frames over TCP, "rtu"); the first line is then the master's
--port, such as tcp://127.0.0.1:5020 or tcp://[::1]:5020. Every accepted write is then
reported as one line "write <address> <value>...". The script ends when its stdin closes, or
after --lifetime seconds at the latest. --late MS (and --jitter MS, evenly either way, from a
fixed seed) holds each reply back, the whole server with it, as a slow gateway does: requests
that come meanwhile are answered in turn, each as late.

pymodbus's serial server needs an extra asyncio package, so requests are framed and executed
here in a plain select() loop with the same parts that server uses.
"""

import argparse
import logging
import os
import random
import select
import socket
import sys
import time
import tty

from pymodbus.constants import Endian
from pymodbus.datastore import (
    ModbusServerContext,
    ModbusSlaveContext,
    ModbusSparseDataBlock,
)
from pymodbus.factory import ServerDecoder
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.payload import BinaryPayloadBuilder
from pymodbus.pdu import ModbusExceptions

VALUES_ADDRESS = 0x0010
SERIAL_ADDRESS = 0xFF00
WRITE_ADDRESS = 0xFE00
WRITE_WORDS = 11


def values_block():
    b = BinaryPayloadBuilder(byteorder=Endian.Big, wordorder=Endian.Big)
    b.add_32bit_float(230.1)      # 0x0010
    b.add_32bit_int(-1)           # 0x0012
    b.add_32bit_int(48012345)     # 0x0014
    b.add_16bit_int(-1)           # 0x0016
    b.add_16bit_int(5)            # 0x0017
    b.add_32bit_float(-0.95)      # 0x0018
    b.add_32bit_int(-123456789)   # 0x001A
    b.add_16bit_uint(0xABCD)      # 0x001C
    return b.to_registers()


# The rest of the meter's readings, one float32 each: address and value.
READINGS = {
    0x004E: 50.0,       # frequency
    0x0052: 5.25,       # current
    0x0092: 1147.6,     # active power
    0x00D2: 1208.0,     # apparent power
    0x0112: 377.2,      # reactive power
    0x0152: 0.95,       # power factor
    0x0700: 1357.5,     # total energy
    0x0800: 1234.25,    # imported energy
    0x0900: 123.25,     # exported energy
}
COUNT_ADDRESS = 0xFF12


def float_block(value):
    b = BinaryPayloadBuilder(byteorder=Endian.Big, wordorder=Endian.Big)
    b.add_32bit_float(value)
    return b.to_registers()


def serial_block():
    b = BinaryPayloadBuilder(byteorder=Endian.Big, wordorder=Endian.Big)
    b.add_32bit_int(48012345)
    return b.to_registers()


class ReportingBlock(ModbusSparseDataBlock):
    """Reports every write on stdout, so the test sees what reached the slave."""

    def setValues(self, address, values, use_as_default=False):
        super().setValues(address, values, use_as_default)
        if not use_as_default:
            words = values if isinstance(values, list) else [values]
            print("write", address, *words, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--unit", type=int, default=17)
    parser.add_argument("--lifetime", type=float, default=120.0)
    parser.add_argument("--tcp", choices=["socket", "rtu"])
    parser.add_argument("--listen-host", default="127.0.0.1")
    parser.add_argument("--listen-port", type=int, default=0)
    parser.add_argument("--late", type=int, default=0)
    parser.add_argument("--jitter", type=int, default=0)
    args = parser.parse_args()
    jitter = random.Random(1)
    # Exception replies are part of the test; pymodbus would log each one as an error.
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)

    blocks = {
        VALUES_ADDRESS: values_block(),
        SERIAL_ADDRESS: serial_block(),
        WRITE_ADDRESS: [0] * WRITE_WORDS,
        COUNT_ADDRESS: [4],
    }
    for address, value in READINGS.items():
        blocks[address] = float_block(value)
    block = ReportingBlock(blocks)
    # zero_mode: request address N is block address N (pymodbus adds 1 otherwise).
    # One block for input and holding registers: what function 16 writes, function 04 reads.
    slave = ModbusSlaveContext(ir=block, hr=block, zero_mode=True)
    context = ModbusServerContext(slaves={args.unit: slave}, single=False)

    def answer(framer, write):
        def execute(request):
            try:
                response = request.execute(context[request.unit_id])
            except Exception:  # pylint: disable=broad-except
                response = request.doException(ModbusExceptions.SlaveFailure)
            response.unit_id = request.unit_id
            response.transaction_id = request.transaction_id
            late = args.late + jitter.uniform(-args.jitter, args.jitter) if args.late else 0
            if late > 0:
                time.sleep(late / 1000.0)
            try:
                write(framer.buildPacket(response))
            except (BrokenPipeError, ConnectionError):
                pass  # the master gave up on a late reply and left


        def received(data):
            framer.processIncomingPacket(data, execute, unit=[args.unit], single=False)

        return received

    # What to do when each descriptor is readable.
    readers = {}

    def serve_stream(conn, framer):
        received = answer(framer, conn.sendall)

        def on_ready():
            try:
                data = conn.recv(4096)
            except ConnectionError:
                data = b""
            if data:
                received(data)
            else:
                del readers[conn.fileno()]
                conn.close()

        return on_ready

    if args.tcp:
        ipv6 = ":" in args.listen_host
        listener = socket.socket(socket.AF_INET6 if ipv6 else socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((args.listen_host, args.listen_port))
        listener.listen(4)
        scheme = "tcp" if args.tcp == "socket" else "rtu+tcp"
        host = f"[{args.listen_host}]" if ipv6 else args.listen_host
        print(f"{scheme}://{host}:{listener.getsockname()[1]}", flush=True)
        framer_type = ModbusSocketFramer if args.tcp == "socket" else ModbusRtuFramer

        def accept():
            conn, _ = listener.accept()
            readers[conn.fileno()] = serve_stream(conn, framer_type(ServerDecoder(), client=None))

        readers[listener.fileno()] = accept
    else:
        master_fd, slave_fd = os.openpty()
        tty.setraw(slave_fd)
        # Our own slave descriptor stays open, so that the line does not hang up between the
        # master's connections.
        print(os.ttyname(slave_fd), flush=True)
        on_line = answer(ModbusRtuFramer(ServerDecoder(), client=None),
                         lambda data: os.write(master_fd, data))
        readers[master_fd] = lambda: on_line(os.read(master_fd, 4096))

    deadline = time.monotonic() + args.lifetime
    stdin_fd = sys.stdin.fileno()
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select(list(readers) + [stdin_fd], [], [], left)
        if stdin_fd in ready and not os.read(stdin_fd, 4096):
            break
        for fd in ready:
            if fd in readers:
                readers[fd]()


if __name__ == "__main__":
    main()
