#!/usr/bin/env python3
"""A terminal that takes one request and then vanishes without a word: no
reply, no reset, its address swallowed by a blackhole route, as a handheld
whose battery or Wi-Fi gives out mid-exchange.

  vanishing-terminal.py ADDRESS

Listens on ADDRESS:9004 and prints "listening"; reads one request (header
and payload), adds the blackhole rule for ADDRESS, prints "vanished" and
waits. Run in a network namespace of its own whose local delivery was moved
behind a rule (see dead-peer-wine.sh).
"""
import socket
import subprocess
import sys
import time


def receive(connection, size):
    data = b""
    while len(data) < size:
        more = connection.recv(size - len(data))
        if not more:
            raise SystemExit("the driver closed the connection before its request was whole")
        data += more
    return data


def main():
    address = sys.argv[1]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, 9004))
    listener.listen(1)
    print("listening", flush=True)
    connection, _ = listener.accept()
    header = receive(connection, 5)
    receive(connection, int.from_bytes(header[1:5], "big"))
    subprocess.run(["ip", "rule", "add", "prio", "10", "to", address, "blackhole"], check=True)
    print("vanished", flush=True)
    time.sleep(600)


if __name__ == "__main__":
    main()
