#!/usr/bin/python3
"""A Python host of the library through the zyprotocol binding: one command over ssh, and the
listing of one folder over sftp on the same host.

    python_host.py --host HOST [--port PORT] --user USER [--key-file KEY] --command COMMAND [--list FOLDER]

A password, when the account needs one, comes from the environment variable ZY_HOST_PASSWORD:
never from the command line, where every user of the machine can read it. Exits 1 when a call of
the library fails, with the failure on standard error.
"""
from __future__ import annotations

import argparse
import os
import sys

import zyprotocol

PASSWORD_VARIABLE = 'ZY_HOST_PASSWORD'


def arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0],
                                     epilog=f'The password is read from ${PASSWORD_VARIABLE}.')
    parser.add_argument('--host', required=True)
    parser.add_argument('--port', type=int, help='default: the protocol\'s')
    parser.add_argument('--user', required=True)
    parser.add_argument('--key-file', help='a private key for ssh and sftp')
    parser.add_argument('--command', required=True, help='the command to run over ssh')
    parser.add_argument('--list', metavar='FOLDER', help='a folder to list over sftp')
    parser.add_argument('--library', help='the library file (default: $ZYPROTOCOL_LIBRARY or the installed one)')
    return parser.parse_args()


def main() -> int:
    args = arguments()
    login = {'password': os.environ.get(PASSWORD_VARIABLE), 'key_file': args.key_file}
    try:
        with zyprotocol.Library(args.library) as lib:
            print(f'library {lib.version}')
            with lib.session('ssh', args.host, args.port, args.user, observe=False, **login) as ssh:
                ssh.login()
                print(f'$ {args.command}')
                print(ssh.send_cmd(args.command).replace('\r\n', '\n'), end='')
            if args.list is not None:
                with lib.session('sftp', args.host, args.port, args.user, observe=False, **login) as sftp:
                    sftp.login()
                    entries = sftp.list(args.list)
                    print(f'{args.list}: {len(entries)} entries')
                    for entry in entries:
                        size = entry.byte_size
                        print(f'{entry.mode} {"?" if size is None else size:>12} {entry.name}')
    except (zyprotocol.ZYProtocolError, zyprotocol.PythonVersionError, zyprotocol.LibraryNotFoundError) as error:
        print(f'python_host: {error}', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
