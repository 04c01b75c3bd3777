"""The project file describes the package as the build made it: a wheel of the build tree's folder
holds every module, the files written by the build and the typed marker; the sources alone make none."""
from __future__ import annotations

import importlib.util
import re
import shutil
import subprocess
import sys
import tempfile
import tomllib
import unittest
import zipfile
from pathlib import Path

import zyprotocol

from .support import HEADER, SOURCE

BUILT = Path(zyprotocol.__file__).resolve().parent
PROJECT = tomllib.loads((SOURCE / 'python' / 'pyproject.toml').read_text())
BACKEND = PROJECT['build-system']['build-backend']
# The backend's wheel hook, as any front end calls it: in the project's folder, the wheel's folder given.
BUILD_WHEEL = 'import importlib, sys; print(importlib.import_module(sys.argv[1]).build_wheel(sys.argv[2]))'


@unittest.skipUnless(importlib.util.find_spec(BACKEND.split('.')[0]), f'no {BACKEND} here')
class Packaging(unittest.TestCase):
    def setUp(self) -> None:
        self.folder = Path(self.enterContext(tempfile.TemporaryDirectory(prefix='zy-wheel-')))

    def build_wheel(self, project: Path, package: Path) -> subprocess.CompletedProcess[str]:
        """Builds a wheel of a copy of `project` with `package` (the backend writes beside them)."""
        tree = self.folder / 'tree'
        tree.mkdir()
        shutil.copy(project, tree / 'pyproject.toml')
        shutil.copytree(package, tree / 'zyprotocol', ignore=shutil.ignore_patterns('__pycache__'))
        (self.folder / 'out').mkdir()
        return subprocess.run([sys.executable, '-c', BUILD_WHEEL, BACKEND, str(self.folder / 'out')],
                              cwd=tree, capture_output=True, text=True, timeout=120)

    def test_a_wheel_of_the_built_package_holds_all_of_it(self) -> None:
        built = self.build_wheel(BUILT.parent / 'pyproject.toml', BUILT)
        self.assertEqual(built.returncode, 0, built.stderr)
        wheel = self.folder / 'out' / built.stdout.split()[-1]
        with zipfile.ZipFile(wheel) as archive:
            names = set(archive.namelist())
            metadata = next(archive.read(n).decode() for n in names if n.endswith('.dist-info/METADATA'))
        modules = {f'zyprotocol/{p.name}' for p in BUILT.iterdir() if p.suffix == '.py' or p.name == 'py.typed'}
        self.assertLessEqual({'zyprotocol/_contract.py', 'zyprotocol/_build.py', 'zyprotocol/py.typed'}, modules)
        self.assertEqual({n for n in names if n.startswith('zyprotocol/')}, modules)
        header_version = re.search(r'#define ZYPROTOCOL_VERSION "([^"]+)"', HEADER.read_text())
        assert header_version is not None
        self.assertIn(f'\nVersion: {header_version[1]}\n', metadata)
        self.assertIn(f'\nRequires-Python: {PROJECT["project"]["requires-python"]}\n', metadata)

    def test_the_sources_alone_make_no_wheel(self) -> None:
        # They lack the files the build writes: the build stops instead of packing a broken package.
        built = self.build_wheel(SOURCE / 'python' / 'pyproject.toml', SOURCE / 'python' / 'zyprotocol')
        self.assertNotEqual(built.returncode, 0)
        self.assertIn('_contract.py is written from the library', built.stderr)
        self.assertEqual(list((self.folder / 'out').iterdir()), [])


if __name__ == '__main__':
    unittest.main()
