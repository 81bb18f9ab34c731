"""Installed mark of the test scripts."""
