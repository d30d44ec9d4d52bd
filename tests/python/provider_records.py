"""Shared checks for the provider area's value records."""
import pytest


def check_field(cls, field, accepted, refused):
    """Each accepted value reads back as expected; each refused one raises TypeError and changes nothing."""
    record = cls()
    for value, expected in accepted:
        setattr(record, field, value)
        assert getattr(record, field) == expected
    before = getattr(record, field)
    for value in refused:
        with pytest.raises(TypeError):
            setattr(record, field, value)
        assert getattr(record, field) == before
