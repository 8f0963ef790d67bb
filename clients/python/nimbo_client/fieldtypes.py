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
ftUnknown = 0; ftString = 1; ftSmallint = 2; ftInteger = 3; ftWord = 4; ftBoolean = 5; ftFloat = 6
ftCurrency = 7; ftBCD = 8; ftDate = 9; ftTime = 10; ftDateTime = 11; ftBytes = 12; ftVarBytes = 13
ftAutoInc = 14; ftBlob = 15; ftMemo = 16; ftGraphic = 17; ftFmtMemo = 18; ftParadoxOle = 19; ftDBaseOle = 20
ftTypedBinary = 21; ftCursor = 22; ftFixedChar = 23; ftWideString = 24; ftLargeint = 25; ftADT = 26
ftArray = 27; ftReference = 28; ftDataSet = 29; ftOraBlob = 30; ftOraClob = 31; ftVariant = 32
ftInterface = 33; ftIDispatch = 34; ftGuid = 35; ftTimeStamp = 36; ftFMTBcd = 37; ftFixedWideChar = 38
ftWideMemo = 39; ftOraTimeStamp = 40; ftOraInterval = 41; ftLongWord = 42; ftShortint = 43; ftByte = 44
ftExtended = 45; ftConnection = 46; ftParams = 47; ftStream = 48; ftTimeStampOffset = 49; ftObject = 50
ftSingle = 51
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
