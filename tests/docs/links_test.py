"""The link checker's cases: each page below is checked in a folder of its own, with the
pages it links to beside it."""
import contextlib
import io
import tempfile
import unittest
from pathlib import Path

import links

TARGET = """# মিরোলান্তা on Windows

## The two commands (a fresh Debian 12 machine, as root or with sudo)

## `make test`, and **what** it runs

## Notes

## Notes

```sh
# not a heading
```
"""

# (what the case shows, the page's text, the faults expected: the text each one holds)
CASES = [
    ("links to a file, a folder and an image that exist", "[a](target.md) [b](sub) ![c](sub/p.png)", []),
    ("an anchor of a Bengali heading keeps its vowel signs and virama",
     "[a](target.md#মিরোলান্তা-on-windows)", []),
    ("punctuation goes, spaces become hyphens",
     "[a](target.md#the-two-commands-a-fresh-debian-12-machine-as-root-or-with-sudo)", []),
    ("inline markup is not part of the anchor", "[a](target.md#make-test-and-what-it-runs)", []),
    ("a repeated heading's anchor is numbered", "[a](target.md#notes) [b](target.md#notes-1)", []),
    ("an anchor in the page itself", "# Top\n\n[a](#top)", []),
    ("outside addresses and code are not followed",
     "[a](https://example.org/x) `[b](gone.md)`\n\n```\n[c](gone.md)\n```\n", []),
    ("a link whose text runs over a line break", "[two\nwords](gone.md)", ["1: gone.md: no such file"]),
    ("a missing file", "text\n[a](gone.md)", ["2: gone.md: no such file"]),
    ("a missing image", "![a](sub/gone.png)", ["1: sub/gone.png: no such file"]),
    ("a missing anchor", "[a](target.md#windows)", ["1: target.md#windows: no heading with the anchor #windows"]),
    ("a heading inside code has no anchor", "[a](target.md#not-a-heading)", ["no heading with the anchor"]),
    ("the next repeat does not exist", "[a](target.md#notes-2)", ["no heading with the anchor #notes-2"]),
    ("a missing anchor in the page itself", "[a](#nowhere)", ["no heading with the anchor #nowhere"]),
    ("a link out of the project", "[a](../../outside.md)", ["outside the project"]),
    ("words of the planning documents",
     "As the spec says\nsee Part 4.2\nthis issue\nspecification", ['"spec" speaks of a specification',
      '"Part" speaks of a Part', '"issue" speaks of an issue', '"specification" speaks of a specification']),
    ('lower-case "part" and "special" pass; "issue" in any sense does not',
     "part of it, a special case, what is at issue", ['"issue"']),
]


class LinkChecker(unittest.TestCase):
    def test_cases(self):
        for what, text, expected in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                root = Path(folder).resolve() / "project"
                (root / "docs" / "sub").mkdir(parents=True)
                (root / "docs" / "target.md").write_text(TARGET, encoding="utf-8")
                (root / "docs" / "sub" / "p.png").write_bytes(b"")
                page = root / "docs" / "page.md"
                page.write_text(text, encoding="utf-8")
                faults = links.check_page(page, root)
                self.assertEqual(len(faults), len(expected), faults)
                for fault, part in zip(faults, expected):
                    self.assertIn(part, fault)

    def test_a_project_folder_checks_the_readme_and_every_page(self):
        with tempfile.TemporaryDirectory() as folder:
            root = Path(folder)
            (root / "docs").mkdir()
            (root / "README.md").write_text("[a](docs/one.md#one)\n", encoding="utf-8")
            (root / "docs" / "one.md").write_text("# One\n", encoding="utf-8")
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                self.assertEqual(links.main([str(root)]), 0)
                (root / "docs" / "two.md").write_text("[back](../README.md#gone)\n", encoding="utf-8")
                self.assertEqual(links.main([str(root)]), 1)
            self.assertEqual(out.getvalue(), "docs/two.md:1: ../README.md#gone: no heading with the anchor #gone\n")


if __name__ == "__main__":
    unittest.main()
