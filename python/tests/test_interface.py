"""The binding's prototype table, records and code table against the header and the built library."""
from __future__ import annotations

import ctypes
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from ctypes import POINTER, c_bool, c_char, c_char_p, c_float, c_int
from pathlib import Path
from typing import Any

from zyprotocol import _locate, _native
from zyprotocol.errors import ERROR_CODES

from .support import HEADER

HEADER_TEXT = HEADER.read_text()
# The module entry point the runtime calls for `import ZYProtocol`: exported, declared by no header.
MODULE_ENTRY = 'PyInit_ZYProtocol'

# How each C type of the header is spelled for ctypes.
C_TYPES: dict[str, Any] = {
    'void': None, 'int': c_int, 'bool': c_bool, 'float': c_float,
    'char*': c_char_p, 'const char*': c_char_p, 'const char**': POINTER(c_char_p),
    'ProtocolSession*': POINTER(_native.ProtocolSession), 'HttpObject*': POINTER(_native.HttpObject),
    'CmdResult*': POINTER(_native.CmdResult), 'FileObject*': POINTER(_native.FileObject),
    'LoginParams*': POINTER(_native.LoginParams), 'RouteHop**': POINTER(POINTER(_native.RouteHop)),
}
RECORDS = (_native.CmdResult, _native.FileObject, _native.RouteHop, _native.SuCredential, _native.LoginParams)


def header_function_types() -> dict[str, tuple[str, list[str]]]:
    """Each export's return type and parameter types, from the header's function-pointer types."""
    found: dict[str, tuple[str, list[str]]] = {}
    for returned, name, params in re.findall(r'typedef\s+([\w\s*]+?)\s*\(\*(\w+)_fn\)\(([^)]*)\);', HEADER_TEXT):
        params = ' '.join(params.split())
        types = [] if params == 'void' else [re.sub(r'\s*\b\w+$', '', p.strip()) for p in params.split(',')]
        found[name] = (returned.replace(' *', '*'), [t.replace(' *', '*') for t in types])
    return found


def header_declarations() -> list[str]:
    return re.findall(r'^ZY_API\s[^(]*?\b(\w+)\(', HEADER_TEXT, re.M)


def ctypes_kind(field_type: Any) -> str:
    """A record member's C type as the layout program below prints it."""
    if field_type is c_char_p:
        return 'const char*'
    if field_type is POINTER(c_char):
        return 'char*'
    return {c_int: 'int', c_float: 'float'}.get(field_type, 'pointer')


class Interface(unittest.TestCase):
    def test_the_table_declares_every_function_of_the_header_with_its_types(self) -> None:
        table = [name for name, _, _ in _native.PROTOTYPES]
        self.assertEqual(table, header_declarations(), 'the table lists the header\'s functions in its order')
        types = header_function_types()
        self.assertEqual(sorted(types), sorted(table))
        for name, restype, argtypes in _native.PROTOTYPES:
            with self.subTest(name):
                returned, params = types[name]
                self.assertIs(restype, C_TYPES[returned], f'{name} returns {returned}')
                self.assertEqual(list(argtypes), [C_TYPES[p] for p in params], f'{name}{tuple(params)}')

    def test_the_table_names_exactly_the_exports_of_the_built_library(self) -> None:
        library = _locate.find_library()
        listing = subprocess.run(['nm', '-D', '--defined-only', str(library)], check=True, capture_output=True,
                                 text=True, timeout=60).stdout
        exported = {fields[2] for fields in (line.split() for line in listing.splitlines()) if len(fields) == 3}
        table = [name for name, _, _ in _native.PROTOTYPES]
        self.assertEqual(len(table), len(set(table)), 'each export once')
        self.assertEqual(set(table) | {MODULE_ENTRY}, exported)
        # And every entry resolves once the prototypes are applied.
        native = _native.load(library)
        for name in table:
            self.assertIsNotNone(getattr(native, name).argtypes, name)

    def test_records_have_the_headers_layout_and_member_types(self) -> None:
        compiler = os.environ.get('CC') or shutil.which('cc')
        self.assertIsNotNone(compiler, 'a C compiler (CC or cc on PATH)')
        expected: list[str] = []
        lines: list[str] = []
        for record in RECORDS:
            name = record.__name__
            expected.append(f'{name} {ctypes.sizeof(record)}')
            lines.append(f'printf("{name} %zu\\n", sizeof({name}));')
            for field, field_type in record._fields_:
                expected.append(f'{name}.{field} {getattr(record, field).offset} {ctypes_kind(field_type)}')
                lines.append(f'printf("{name}.{field} %zu %s\\n", offsetof({name}, {field}), '
                             f'KIND((({name}*)0)->{field}));')
        program = ('#include <stddef.h>\n#include <stdio.h>\n#include "ZYProtocol.h"\n'
                   '#define KIND(x) _Generic((x), int: "int", float: "float", char*: "char*", '
                   'const char*: "const char*", default: "pointer")\n'
                   'int main(void) {\n' + '\n'.join(lines) + '\nreturn 0;\n}\n')
        with tempfile.TemporaryDirectory(prefix='zy-layout-') as folder:
            source, binary = Path(folder, 'layout.c'), Path(folder, 'layout')
            source.write_text(program)
            subprocess.run([str(compiler), '-std=c11', '-I', str(HEADER.parent), '-o', str(binary), str(source)],
                           check=True, timeout=120)
            printed = subprocess.run([str(binary)], check=True, capture_output=True, text=True,
                                     timeout=60).stdout.splitlines()
        self.assertEqual(printed, expected)

    def test_the_code_table_is_the_headers(self) -> None:
        enum = {int(code): name for name, code in re.findall(r'^\s*(LIBERR_\w+) = (\d+)', HEADER_TEXT, re.M)}
        self.assertEqual({code: entry.name for code, entry in ERROR_CODES.items()}, enum)
        # The meanings, from the comment table (continuation lines start under the meaning column).
        block = HEADER_TEXT[HEADER_TEXT.index('code  name'):HEADER_TEXT.index('enum {')]
        meanings: dict[int, str] = {}
        last = None
        for line in block.splitlines():
            row = re.match(r'^ \*\s+(\d+)\s+LIBERR_\w+\s+(.*)$', line)
            more = re.match(r'^ \*\s{30,}(\S.*)$', line)
            if row:
                last = int(row[1])
                meanings[last] = row[2]
            elif more and last is not None:
                meanings[last] += ' ' + more[1]
        self.assertEqual({code: entry.meaning for code, entry in ERROR_CODES.items()}, meanings)


if __name__ == '__main__':
    unittest.main()
