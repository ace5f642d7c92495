"""The Python examples of README.md and docs/python.md run as shown and print
what they show."""

import re
import subprocess
import sys
import tempfile
import unittest

from support import SOURCE


class Readme(unittest.TestCase):
    def check(self, document, heading):
        text = (SOURCE / document).read_text()
        section = text.split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]
        found = re.search(r"```python\n(.*?)```\n.*?```\n(.*?)```", section, re.S)
        self.assertIsNotNone(found, f"no example and output under {heading} in {document}")
        example, shown = found.groups()
        with tempfile.TemporaryDirectory() as work:
            done = subprocess.run([sys.executable, "-c", example], cwd=work, capture_output=True,
                                  text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, shown)

    def test_the_readme_example(self):
        self.check("README.md", "In Python")

    def test_the_python_guide_example(self):
        self.check("docs/python.md", "Python")


if __name__ == "__main__":
    unittest.main()
