"""The host's settings rows (SystemSetting) as tests read and write them.

    put_setting(session, "patient.file_no_start", "5000")
    put_settings(session, {"a.flag": "1", "a.size": "20"}, commit=True)
    assert setting_value(session, "patient.file_no_start") == "5000"
    assert setting_value(session, "a.flag", fresh=True) == "1"   # as the database holds it now
"""


def setting_value(session, key, *, fresh=False):
    """The stored value of `key`; None without a row. `fresh`: the session's
    loaded rows are expired first, so the value is read from the database."""
    from app.models import SystemSetting

    if fresh:
        session.expire_all()
    row = session.get(SystemSetting, key)
    return None if row is None else row.value


def put_settings(session, values, *, commit=False):
    """The row of each key of `values` holding its value, made or replaced,
    then flushed (or committed)."""
    from app.models import SystemSetting

    for key, value in values.items():
        session.merge(SystemSetting(key=key, value=value))
    if commit:
        session.commit()
    else:
        session.flush()


def put_setting(session, key, value, *, commit=False):
    """The row of `key` holding `value`, made or replaced, then flushed (or committed)."""
    put_settings(session, {key: value}, commit=commit)
