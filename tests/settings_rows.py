"""The host's settings rows (SystemSetting) as tests read and write them.

    put_setting(session, "patient.file_no_start", "5000")
    assert setting_value(session, "patient.file_no_start") == "5000"
"""


def setting_value(session, key):
    """The stored value of `key`; None without a row."""
    from app.models import SystemSetting

    row = session.get(SystemSetting, key)
    return None if row is None else row.value


def put_setting(session, key, value, *, commit=False):
    """The row of `key` holding `value`, made or replaced, then flushed (or committed)."""
    from app.models import SystemSetting

    session.merge(SystemSetting(key=key, value=value))
    if commit:
        session.commit()
    else:
        session.flush()
