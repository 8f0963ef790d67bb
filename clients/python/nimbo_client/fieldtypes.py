"""Field-type ordinals of the database layer and the kind of value each one holds."""
import datetime
import decimal

NAMES = (
    "ftUnknown", "ftString", "ftSmallint", "ftInteger", "ftWord", "ftBoolean", "ftFloat", "ftCurrency",
    "ftBCD", "ftDate", "ftTime", "ftDateTime", "ftBytes", "ftVarBytes", "ftAutoInc", "ftBlob", "ftMemo",
    "ftGraphic", "ftFmtMemo", "ftParadoxOle", "ftDBaseOle", "ftTypedBinary", "ftCursor", "ftFixedChar",
    "ftWideString", "ftLargeint", "ftADT", "ftArray", "ftReference", "ftDataSet", "ftOraBlob", "ftOraClob",
    "ftVariant", "ftInterface", "ftIDispatch", "ftGuid", "ftTimeStamp", "ftFMTBcd", "ftFixedWideChar",
    "ftWideMemo", "ftOraTimeStamp", "ftOraInterval", "ftLongWord", "ftShortint", "ftByte", "ftExtended",
    "ftConnection", "ftParams", "ftStream", "ftTimeStampOffset", "ftObject", "ftSingle")
globals().update({n: i for i, n in enumerate(NAMES)})
BY_NAME = {n.lower(): i for i, n in enumerate(NAMES)}

# Storage kinds of cells (the ordinals the binary format writes).
K_NULL, K_BOOL, K_INT, K_DOUBLE, K_CURRENCY, K_DATETIME, K_TEXT, K_BYTES = range(8)
KIND_NAMES = ("Null", "Bool", "Int", "Double", "Currency", "DateTime", "Text", "Bytes")

_KIND = {}
for _t in (ftBoolean,):
    _KIND[_t] = K_BOOL
for _t in (ftSmallint, ftInteger, ftWord, ftAutoInc, ftLargeint, ftLongWord, ftShortint, ftByte):
    _KIND[_t] = K_INT
for _t in (ftFloat, ftExtended, ftSingle):
    _KIND[_t] = K_DOUBLE
_KIND[ftCurrency] = K_CURRENCY
for _t in (ftDate, ftTime, ftDateTime, ftTimeStamp, ftOraTimeStamp, ftTimeStampOffset):
    _KIND[_t] = K_DATETIME
for _t in (ftString, ftFixedChar, ftWideString, ftFixedWideChar, ftMemo, ftWideMemo, ftFmtMemo, ftOraClob,
           ftGuid, ftOraInterval, ftBCD, ftFMTBcd):
    _KIND[_t] = K_TEXT
for _t in (ftBytes, ftVarBytes, ftBlob, ftGraphic, ftTypedBinary, ftOraBlob, ftStream, ftParadoxOle, ftDBaseOle):
    _KIND[_t] = K_BYTES

DECIMALS = frozenset((ftBCD, ftFMTBcd))
LARGE_OBJECTS = frozenset((ftBlob, ftGraphic, ftOraBlob, ftOraClob, ftStream))
TEXT_LOBS = frozenset((ftOraClob,))


def name(ordinal):
    return NAMES[ordinal] if 0 <= ordinal < len(NAMES) else "ft%d" % ordinal


def ordinal(type_name):
    try:
        return BY_NAME[type_name.lower()]
    except KeyError:
        raise ValueError("unknown field type %r" % type_name) from None


def kind(ordinal):
    """The storage kind of a field type; None for types that hold any kind (ftVariant, ...)."""
    return _KIND.get(ordinal)


def for_value(value):
    """The field type a client gives a Python value it sends."""
    if isinstance(value, bool):
        return ftBoolean
    if isinstance(value, int):
        return ftInteger if -2 ** 31 <= value < 2 ** 31 else ftLargeint
    if isinstance(value, float):
        return ftFloat
    if isinstance(value, decimal.Decimal):
        return ftFMTBcd
    if isinstance(value, datetime.datetime):
        return ftDateTime
    if isinstance(value, datetime.date):
        return ftDate
    if isinstance(value, (bytes, bytearray, memoryview)):
        return ftBlob
    if isinstance(value, str):
        return ftWideString
    return ftUnknown
