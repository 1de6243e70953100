#!/usr/bin/python3
"""A Modbus device for tests and the bench: Debian's pymodbus server with a small datastore.

  modbus_device.py --tcp 127.0.0.1:1502        Modbus TCP on that address
  modbus_device.py --serial /tmp/x/ttyDevice    Modbus RTU on that (pseudo-)terminal

Units 1 to 3 hold the same registers as the logger simulator's first device (holding
registers 0-63 with 0: 230, 1: 50, 10: 1000; input registers 0-31 with 0: 1234, 1: 5678),
so that both give the same answers. Unit 2 answers as unit 12 (an answer from the wrong
unit), unit 3 answers with its CRC spoilt (over TCP: its last byte); a unit the server does not have
gets no answer at all. Everything else is the library's own behaviour. It prints "ready" once
it serves.
"""

import argparse
import asyncio
import logging
import signal
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.factory import ServerDecoder
from pymodbus.server import StartAsyncSerialServer, StartAsyncTcpServer
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer

HOLDING = {0: 230, 1: 50, 10: 1000}
INPUT = {0: 1234, 1: 5678}
WRONG_UNIT, SPOILT, OTHER_UNIT = 2, 3, 12


def block(count, values):
    return ModbusSequentialDataBlock(0, [values.get(i, 0) for i in range(count)])


def unit_context():
    return ModbusSlaveContext(hr=block(64, HOLDING), ir=block(32, INPUT), co=block(16, {}), di=block(16, {}),
                              zero_mode=True)


def manipulator(framer):
    """The server's own response hook: the faulty units' answers, built by the library's framer."""

    def manipulate(response):
        if response.unit_id == WRONG_UNIT:
            response.unit_id = OTHER_UNIT
        elif response.unit_id == SPOILT:
            packet = bytearray(framer.buildPacket(response))
            packet[-1] ^= 0xFF
            return bytes(packet), True
        return response, False

    return manipulate


async def serve(args):
    """Serves until ended; prints "ready" once requests are served."""
    context = ModbusServerContext(slaves={unit: unit_context() for unit in (1, WRONG_UNIT, SPOILT)}, single=False)
    if args.tcp:
        host, port = args.tcp.rsplit(":", 1)
        server = await StartAsyncTcpServer(context=context, address=(host, int(port)), ignore_missing_slaves=True,
                                           response_manipulator=manipulator(ModbusSocketFramer(ServerDecoder())),
                                           allow_reuse_address=True, defer_start=True)
        serving = asyncio.create_task(server.serve_forever())
        await server.serving
    else:
        server = await StartAsyncSerialServer(context=context, framer=ModbusRtuFramer, port=args.serial,
                                              baudrate=args.baud, ignore_missing_slaves=True,
                                              response_manipulator=manipulator(ModbusRtuFramer(ServerDecoder())),
                                              defer_start=True)
        await server.start()
        serving = asyncio.create_task(server.serve_forever())
    print("ready", flush=True)
    await serving


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--tcp", help="HOST:PORT to listen on")
    where.add_argument("--serial", help="the terminal to serve")
    parser.add_argument("--baud", type=int, default=9600)
    args = parser.parse_args()
    logging.basicConfig(level=logging.CRITICAL)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
