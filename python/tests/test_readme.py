"""The Python example of README.md runs as shown and prints what it shows."""

import re
import subprocess
import sys
import tempfile
import unittest

from support import SOURCE


class Readme(unittest.TestCase):
    def test_the_python_example(self):
        readme = (SOURCE / "README.md").read_text()
        section = readme.split("\n## Python\n", 1)[1].split("\n## ", 1)[0]
        found = re.search(r"```python\n(.*?)```\n.*?```\n(.*?)```", section, re.S)
        self.assertIsNotNone(found, "no example and output in the Python section")
        example, shown = found.groups()
        with tempfile.TemporaryDirectory() as work:
            done = subprocess.run([sys.executable, "-c", example], cwd=work, capture_output=True,
                                  text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, shown)


if __name__ == "__main__":
    unittest.main()
