"""Zentory SDK."""
