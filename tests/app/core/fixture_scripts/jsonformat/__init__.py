"""Installed mark of the application tests' site scripts."""
