"""Reads the API document and checks that its schemas fit the record pattern.

The document is OpenAPI 3.1. Only `components.schemas` turns into code; every other part is checked
for unresolved `$ref`s and otherwise left to readers. A schema is either

* a record: `type: object` with `properties` (in the order of the record's members, `to_json` and
  `from_json`) and an optional `required` list, or
* an enumeration: `type: string` with `enum`, the JSON texts in the order of their numbers (from 1;
  0 is always INVALID_VALUE_OPENAPI_GENERATED).

Property schemas: `type` string, integer (`format: int64` for 64-bit), number, boolean, array (with
`items`), object with `additionalProperties` (an array of strings, or `true` for any JSON value), or
a `$ref` to another schema. Rules: minLength, maxLength, minimum, maximum, minItems, maxItems, and
minimum/maximum on the items of a list of numbers. Extensions:

* `x-class-name` (schema): the C++ class name when it differs from the schema name; it may begin with
  "_" followed by a small letter or digit.
* `x-enum-varnames` (enumeration): the C++ enumerator names, when the derived ones do not suit.
* `x-validate: true` (property holding a record or enumeration): the parent validates it under
  "<path>.<key>" and adds "<path>: <Key> is invalid;" when it fails. Without it a held record is
  converted and compared but not validated.
* `x-shared-members: true` (record): the list, map and record members are held in a
  helpers::SharedMember, shared by a copy of the record with its original until one of them changes
  (for records copied often with a few changes); the accessors, conversions and == are unchanged.

Anything else is refused with the place in the document and the reason, so that a typo can never
silently drop a rule.
"""

import re

import yaml

SCHEMA_PREFIX = "#/components/schemas/"
INVALID_ENUMERATOR = "INVALID_VALUE_OPENAPI_GENERATED"

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1

IDENTIFIER = re.compile(r"^[A-Za-z][A-Za-z0-9_]*$")
# A class name given with x-class-name may also begin with "_" (names such as
# "_device__deviceId__cues_get_200_response"), but not with "_" and a capital, which C++ reserves.
CLASS_NAME = re.compile(r"^(?:[A-Za-z]|_+[a-z0-9])[A-Za-z0-9_]*$")
KEY = re.compile(r"^[A-Za-z][A-Za-z0-9_]*$")

CPP_KEYWORDS = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case",
    "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const",
    "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await", "co_return",
    "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast", "else", "enum",
    "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int",
    "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq", "nullptr", "operator", "or",
    "or_eq", "private", "protected", "public", "register", "reinterpret_cast", "requires", "return",
    "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct", "switch",
    "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename",
    "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
}
# Enumerator names that clash with common C library macros.
MACRO_NAMES = {"NULL", "EOF", "TRUE", "FALSE", "EDOM", "ERANGE", "EILSEQ", "INFINITY", "NAN", "BUFSIZ"}

TOP_LEVEL_KEYS = {"openapi", "info", "jsonSchemaDialect", "servers", "paths", "webhooks", "components",
                  "security", "tags", "externalDocs"}
DOC_KEYS = {"description", "title", "example", "examples", "deprecated"}
# The member kinds a record with x-shared-members holds shared (enumerations and scalars are cheap).
SHARED_KINDS = ("list", "map_strlist", "map_any", "record")
RECORD_KEYS = DOC_KEYS | {"type", "properties", "required", "x-class-name", "x-shared-members"}
ENUM_KEYS = DOC_KEYS | {"type", "enum", "x-class-name", "x-enum-varnames"}


class DocumentError(Exception):
    """A malformed document: where (a dotted path and a line) and why."""

    def __init__(self, where, line, message):
        super().__init__(message)
        self.where = where
        self.line = line
        self.message = message

    def describe(self, filename):
        place = f"{filename}:{self.line}" if self.line else filename
        where = f" {self.where}:" if self.where else ""
        return f"{place}:{where} {self.message}"


class MarkedDict(dict):
    """A YAML mapping that remembers the lines of its keys."""

    def __init__(self):
        super().__init__()
        self.line = 0
        self.key_lines = {}

    def line_of(self, key):
        return self.key_lines.get(key, self.line)


class _Loader(yaml.SafeLoader):
    pass


def _construct_mapping(loader, node):
    loader.flatten_mapping(node)
    mapping = MarkedDict()
    mapping.line = node.start_mark.line + 1
    for key_node, value_node in node.value:
        key = loader.construct_object(key_node, deep=True)
        line = key_node.start_mark.line + 1
        if not isinstance(key, str):
            raise DocumentError("", line, f"mapping key {key!r} is not text (quote it)")
        if key in mapping:
            raise DocumentError("", line, f"duplicate key '{key}' (first at line {mapping.key_lines[key]})")
        mapping[key] = loader.construct_object(value_node, deep=True)
        mapping.key_lines[key] = line
    return mapping


_Loader.add_constructor(yaml.resolver.BaseResolver.DEFAULT_MAPPING_TAG, _construct_mapping)


# ----------------------------------------------------------------------------------------------
# The model handed to the emitters


class TypeRef:
    """The type of a property or of a list's elements."""

    def __init__(self, kind, schema=None, item=None, item_minimum=None, item_maximum=None):
        self.kind = kind  # string int32 int64 double bool record enum list map_strlist map_any
        self.schema = schema  # Schema for record and enum
        self.item = item  # TypeRef for list
        self.item_minimum = item_minimum
        self.item_maximum = item_maximum

    @property
    def is_container(self):
        return self.kind in ("list", "map_strlist", "map_any")


class Field:
    def __init__(self, key, type_ref, required, line):
        self.key = key
        self.stem = key[0].upper() + key[1:]
        self.type = type_ref
        self.required = required
        self.line = line
        self.default = None
        self.description = ""
        self.min_length = None
        self.max_length = None
        self.minimum = None
        self.maximum = None
        self.min_items = None
        self.max_items = None
        self.validate_nested = False
        self.shared = False  # held in a SharedMember (x-shared-members)

    @property
    def getter(self):
        return ("is" if self.type.kind == "bool" else "get") + self.stem

    @property
    def setter(self):
        return "set" + self.stem

    @property
    def is_set(self):
        return self.key + "IsSet"

    @property
    def unset(self):
        return "unset" + self.stem

    @property
    def member(self):
        return "m_" + self.stem

    @property
    def flag(self):
        return "m_" + self.stem + "IsSet"

    @property
    def has_rules(self):
        t = self.type
        return (self.min_length is not None or self.max_length is not None or self.minimum is not None
                or self.maximum is not None or self.min_items is not None or self.max_items is not None
                or self.validate_nested
                or (t.kind == "list" and (t.item.kind == "record"
                                          or t.item_minimum is not None or t.item_maximum is not None)))


class Schema:
    def __init__(self, name, cls, kind, line):
        self.name = name
        self.cls = cls
        self.kind = kind  # record or enum
        self.line = line
        self.description = ""
        self.fields = []  # records
        self.values = []  # enumerations: JSON texts
        self.varnames = []  # enumerations: C++ enumerator names

    @property
    def enum_type(self):
        return "e" + self.cls


class Document:
    def __init__(self, schemas):
        self.schemas = schemas  # in document order

    def by_class(self):
        return {s.cls: s for s in self.schemas}


# ----------------------------------------------------------------------------------------------
# Loading and checking


def load(path):
    try:
        with open(path, "rb") as stream:
            raw = yaml.load(stream, Loader=_Loader)  # noqa: S506 (a SafeLoader subclass)
    except OSError as err:
        raise DocumentError("", 0, f"cannot read the document: {err.strerror}") from err
    except yaml.MarkedYAMLError as err:
        mark = err.problem_mark or err.context_mark
        line = mark.line + 1 if mark else 0
        raise DocumentError("", line, f"YAML syntax error: {err.problem or err.context}") from err
    except yaml.YAMLError as err:
        raise DocumentError("", 0, f"YAML error: {err}") from err
    return _Checker(raw).check()


def enum_varname(text):
    name = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", text)
    name = re.sub(r"[^A-Za-z0-9]+", "_", name).strip("_").upper()
    if not name or name[0].isdigit():
        name = "V_" + name
    return name


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _is_number(value):
    return (isinstance(value, (int, float))) and not isinstance(value, bool)


class _Checker:
    def __init__(self, raw):
        self.raw = raw

    def fail(self, where, line, message):
        raise DocumentError(where, line, message)

    def check(self):
        raw = self.raw
        if not isinstance(raw, MarkedDict):
            self.fail("", 1, "the document must be a YAML mapping (an OpenAPI document)")
        version = raw.get("openapi")
        if not isinstance(version, str) or not version.startswith("3."):
            self.fail("openapi", raw.line_of("openapi"), "must be the OpenAPI version text, 3.x (for example '3.1.0')")
        for key in raw:
            if key not in TOP_LEVEL_KEYS and not key.startswith("x-"):
                self.fail(key, raw.line_of(key), "unknown top-level key")
        if not isinstance(raw.get("info"), MarkedDict):
            self.fail("info", raw.line_of("info"), "missing or not a mapping")
        components = raw.get("components")
        if not isinstance(components, MarkedDict):
            self.fail("components", raw.line_of("components"), "missing or not a mapping")
        schemas = components.get("schemas")
        if not isinstance(schemas, MarkedDict) or not schemas:
            self.fail("components.schemas", components.line_of("schemas"), "missing, empty or not a mapping")

        self._check_refs(raw, "", raw.line)

        # First pass: names and kinds, so that properties can refer to any schema.
        result = []
        by_name = {}
        classes = {}
        for name, body in schemas.items():
            where = f"components.schemas.{name}"
            line = schemas.line_of(name)
            if not isinstance(body, MarkedDict):
                self.fail(where, line, "a schema must be a mapping")
            cls = body.get("x-class-name", name)
            pattern = CLASS_NAME if "x-class-name" in body else IDENTIFIER
            if not isinstance(cls, str) or not pattern.match(cls) or cls in CPP_KEYWORDS:
                if "x-class-name" in body:
                    self.fail(where + ".x-class-name", body.line_of("x-class-name"),
                              f"'{cls}' is not a usable C++ class name")
                self.fail(where, line, f"schema name '{name}' is not a usable C++ class name; "
                                       "give one with x-class-name")
            if cls in classes:
                self.fail(where, line, f"class name '{cls}' is already used by schema '{classes[cls]}'")
            classes[cls] = name
            kind = self._schema_kind(body, where, line)
            schema = Schema(name, cls, kind, line)
            description = body.get("description", "")
            if not isinstance(description, str):
                self.fail(where + ".description", body.line_of("description"), "must be text")
            schema.description = description
            by_name[name] = schema
            result.append(schema)

        for schema in result:
            body = schemas[schema.name]
            where = f"components.schemas.{schema.name}"
            if schema.kind == "enum":
                self._check_enum(schema, body, where)
            else:
                self._check_record(schema, body, where, by_name)

        self._check_cycles(result)
        return Document(result)

    # -- references -----------------------------------------------------------------------------

    def _check_refs(self, node, where, line):
        if isinstance(node, MarkedDict):
            for key, value in node.items():
                here = f"{where}.{key}" if where else key
                if key == "$ref":
                    self._resolve(value, here, node.line_of(key))
                else:
                    self._check_refs(value, here, node.line_of(key))
        elif isinstance(node, list):
            for index, value in enumerate(node):
                self._check_refs(value, f"{where}[{index}]", line)

    def _resolve(self, ref, where, line):
        if not isinstance(ref, str) or not ref.startswith("#/"):
            self.fail(where, line, f"'{ref}' is not a local reference ('#/components/schemas/Name')")
        node = self.raw
        for part in ref[2:].split("/"):
            part = part.replace("~1", "/").replace("~0", "~")
            if not isinstance(node, dict) or part not in node:
                self.fail(where, line, f"unresolved reference '{ref}'")
            node = node[part]
        return node

    # -- schemas --------------------------------------------------------------------------------

    def _schema_kind(self, body, where, line):
        kind = body.get("type")
        if kind == "object" and "enum" not in body:
            if not isinstance(body.get("properties", MarkedDict()), MarkedDict):
                self.fail(where + ".properties", body.line_of("properties"), "must be a mapping of keys to schemas")
            return "record"
        if kind == "string" and "enum" in body:
            return "enum"
        if "$ref" in body or "allOf" in body or "oneOf" in body or "anyOf" in body:
            self.fail(where, line, "composed schemas ($ref, allOf, oneOf, anyOf) are not supported at the top level; "
                                   "write the record's properties out")
        self.fail(where, line, "a schema must be a record (type: object with properties) "
                               "or an enumeration (type: string with enum)")
        return None

    def _check_known_keys(self, body, allowed, where):
        for key in body:
            if key not in allowed:
                what = "extension" if key.startswith("x-") else "keyword"
                self.fail(f"{where}.{key}", body.line_of(key), f"unsupported {what} '{key}' here")

    def _check_enum(self, schema, body, where):
        self._check_known_keys(body, ENUM_KEYS, where)
        values = body["enum"]
        line = body.line_of("enum")
        if not isinstance(values, list) or not values:
            self.fail(where + ".enum", line, "must be a non-empty list of texts")
        seen = set()
        for value in values:
            if not isinstance(value, str):
                self.fail(where + ".enum", line, f"value {value!r} is not text (quote it: YAML reads yes/no/on/off/numbers "
                                                 "as other types)")
            if value == INVALID_ENUMERATOR:
                self.fail(where + ".enum", line, f"'{INVALID_ENUMERATOR}' is reserved for value 0")
            if value in seen:
                self.fail(where + ".enum", line, f"value '{value}' is listed twice")
            seen.add(value)
        if "x-enum-varnames" in body:
            names = body["x-enum-varnames"]
            nline = body.line_of("x-enum-varnames")
            if not isinstance(names, list) or len(names) != len(values):
                self.fail(where + ".x-enum-varnames", nline, "must list one name per enum value")
        else:
            names = [enum_varname(v) for v in values]
            nline = line
        seen = set()
        for name in names:
            if not isinstance(name, str) or not IDENTIFIER.match(name) or name in CPP_KEYWORDS or name in MACRO_NAMES:
                self.fail(where, nline, f"enumerator name {name!r} is not usable in C++; give x-enum-varnames")
            if name in seen or name == INVALID_ENUMERATOR:
                self.fail(where, nline, f"enumerator name '{name}' is used twice; give x-enum-varnames")
            seen.add(name)
        schema.values = list(values)
        schema.varnames = list(names)

    def _check_record(self, schema, body, where, by_name):
        self._check_known_keys(body, RECORD_KEYS, where)
        properties = body.get("properties", MarkedDict())
        required = body.get("required", [])
        rline = body.line_of("required")
        if not isinstance(required, list) or not all(isinstance(r, str) for r in required):
            self.fail(where + ".required", rline, "must be a list of property keys")
        if len(set(required)) != len(required):
            self.fail(where + ".required", rline, "lists a key twice")
        for key in required:
            if key not in properties:
                self.fail(where + ".required", rline, f"'{key}' is not a property of this schema")
        shared = body.get("x-shared-members", False)
        if not isinstance(shared, bool):
            self.fail(where + ".x-shared-members", body.line_of("x-shared-members"), "must be true or false")
        names = {}
        for key, prop in properties.items():
            pwhere = f"{where}.properties.{key}"
            line = properties.line_of(key)
            if not KEY.match(key):
                self.fail(pwhere, line, "a key must start with a letter and hold only letters, digits and '_' "
                                        "(accessor names are made from it)")
            if not isinstance(prop, MarkedDict):
                self.fail(pwhere, line, "a property schema must be a mapping")
            field = self._check_property(key, prop, key in required, pwhere, line, by_name)
            for name in (field.getter, field.setter, field.member) + (
                    () if field.required else (field.is_set, field.unset, field.flag)):
                if name in names:
                    self.fail(pwhere, line, f"generated name '{name}' clashes with property '{names[name]}'")
                names[name] = key
            field.shared = shared and field.type.kind in SHARED_KINDS
            schema.fields.append(field)

    def _check_property(self, key, prop, required, where, line, by_name):
        description = prop.get("description", "")
        if not isinstance(description, str):
            self.fail(where + ".description", prop.line_of("description"), "must be text")
        if "$ref" in prop:
            self._check_known_keys(prop, DOC_KEYS | {"$ref", "x-validate"}, where)
            target = self._schema_ref(prop["$ref"], where + ".$ref", prop.line_of("$ref"), by_name)
            field = Field(key, TypeRef(target.kind, schema=target), required, line)
            if "x-validate" in prop:
                if not isinstance(prop["x-validate"], bool):
                    self.fail(where + ".x-validate", prop.line_of("x-validate"), "must be true or false")
                field.validate_nested = prop["x-validate"]
        else:
            field = self._check_typed(key, prop, required, where, line, by_name)
        field.description = description
        return field

    def _schema_ref(self, ref, where, line, by_name):
        if not isinstance(ref, str) or not ref.startswith(SCHEMA_PREFIX):
            self.fail(where, line, f"'{ref}' must refer to '{SCHEMA_PREFIX}<Name>'")
        name = ref[len(SCHEMA_PREFIX):]
        if name not in by_name:
            self.fail(where, line, f"unresolved reference '{ref}'")
        return by_name[name]

    def _check_typed(self, key, prop, required, where, line, by_name):
        kind = prop.get("type")
        tline = prop.line_of("type")
        if kind is None:
            self.fail(where, line, "a property needs 'type' or '$ref'")
        if "enum" in prop:
            self.fail(where + ".enum", prop.line_of("enum"),
                      "inline enumerations are not supported; name the enumeration in components.schemas and $ref it")
        if kind == "string":
            self._check_known_keys(prop, DOC_KEYS | {"type", "format", "minLength", "maxLength", "default"}, where)
            field = Field(key, TypeRef("string"), required, line)
            field.min_length = self._count(prop, "minLength", where)
            field.max_length = self._count(prop, "maxLength", where)
            self._ordered(field.min_length, field.max_length, "minLength", "maxLength", prop, where)
            if "format" in prop and not isinstance(prop["format"], str):
                self.fail(where + ".format", prop.line_of("format"), "must be text")
            self._default(field, prop, where, lambda v: isinstance(v, str), "text")
        elif kind in ("integer", "number"):
            self._check_known_keys(prop, DOC_KEYS | {"type", "format", "minimum", "maximum", "default"}, where)
            field = Field(key, self._numeric_type(kind, prop, where), required, line)
            field.minimum, field.maximum = self._bounds(field.type.kind, prop, "minimum", "maximum", where)
            if field.type.kind == "double":
                self._default(field, prop, where, _is_number, "a number")
            else:
                lo, hi = (INT64_MIN, INT64_MAX) if field.type.kind == "int64" else (INT32_MIN, INT32_MAX)
                self._default(field, prop, where, lambda v: _is_int(v) and lo <= v <= hi,
                              f"an integer that fits the {field.type.kind} member")
        elif kind == "boolean":
            self._check_known_keys(prop, DOC_KEYS | {"type", "default"}, where)
            field = Field(key, TypeRef("bool"), required, line)
            self._default(field, prop, where, lambda v: isinstance(v, bool), "true or false")
        elif kind == "array":
            self._check_known_keys(prop, DOC_KEYS | {"type", "items", "minItems", "maxItems"}, where)
            items = prop.get("items")
            if not isinstance(items, MarkedDict):
                self.fail(where + ".items", prop.line_of("items"), "an array needs an 'items' schema")
            field = Field(key, self._item_type(items, where + ".items", prop.line_of("items"), by_name), required, line)
            field.min_items = self._count(prop, "minItems", where)
            field.max_items = self._count(prop, "maxItems", where)
            self._ordered(field.min_items, field.max_items, "minItems", "maxItems", prop, where)
        elif kind == "object":
            self._check_known_keys(prop, DOC_KEYS | {"type", "additionalProperties"}, where)
            if "properties" in prop:
                self.fail(where, line, "inline records are not supported; name the record in components.schemas and $ref it")
            values = prop.get("additionalProperties")
            aline = prop.line_of("additionalProperties")
            if values is True or (isinstance(values, MarkedDict) and not values):
                field = Field(key, TypeRef("map_any"), required, line)
            elif (isinstance(values, MarkedDict) and values.get("type") == "array"
                  and isinstance(values.get("items"), MarkedDict) and dict(values["items"]) == {"type": "string"}
                  and set(values) <= {"type", "items", "description"}):
                field = Field(key, TypeRef("map_strlist"), required, line)
            else:
                self.fail(where + ".additionalProperties", aline,
                          "a map must be 'additionalProperties: true' (any JSON value) or "
                          "'additionalProperties: {type: array, items: {type: string}}'")
        else:
            self.fail(where + ".type", tline, f"unsupported type {kind!r} (string, integer, number, boolean, array, object)")
        return field

    def _numeric_type(self, kind, prop, where):
        fmt = prop.get("format")
        if kind == "integer":
            if fmt in (None, "int32"):
                return TypeRef("int32")
            if fmt == "int64":
                return TypeRef("int64")
            self.fail(where + ".format", prop.line_of("format"), f"integer format {fmt!r} is not int32 or int64")
        if fmt not in (None, "double", "float"):
            self.fail(where + ".format", prop.line_of("format"), f"number format {fmt!r} is not double")
        return TypeRef("double")

    def _item_type(self, items, where, line, by_name):
        if "$ref" in items:
            self._check_known_keys(items, DOC_KEYS | {"$ref"}, where)
            target = self._schema_ref(items["$ref"], where + ".$ref", items.line_of("$ref"), by_name)
            return TypeRef("list", item=TypeRef(target.kind, schema=target))
        kind = items.get("type")
        if kind == "string":
            self._check_known_keys(items, DOC_KEYS | {"type", "format"}, where)
            return TypeRef("list", item=TypeRef("string"))
        if kind == "boolean":
            self._check_known_keys(items, DOC_KEYS | {"type"}, where)
            return TypeRef("list", item=TypeRef("bool"))
        if kind in ("integer", "number"):
            self._check_known_keys(items, DOC_KEYS | {"type", "format", "minimum", "maximum"}, where)
            item = self._numeric_type(kind, items, where)
            lo, hi = self._bounds(item.kind, items, "minimum", "maximum", where)
            return TypeRef("list", item=item, item_minimum=lo, item_maximum=hi)
        if "enum" in items:
            self.fail(where + ".enum", items.line_of("enum"),
                      "inline enumerations are not supported; name the enumeration in components.schemas and $ref it")
        self.fail(where, line, "list elements must be string, integer, number, boolean or a $ref "
                               "(lists of lists and of maps are not supported)")
        return None

    def _count(self, prop, name, where):
        if name not in prop:
            return None
        value = prop[name]
        if not _is_int(value) or value < 0:
            self.fail(f"{where}.{name}", prop.line_of(name), "must be a whole number of 0 or more")
        return value

    def _ordered(self, low, high, low_name, high_name, prop, where):
        if low is not None and high is not None and low > high:
            self.fail(f"{where}.{low_name}", prop.line_of(low_name), f"{low_name} {low} is above {high_name} {high}")

    def _bounds(self, kind, prop, low_name, high_name, where):
        bounds = []
        for name in (low_name, high_name):
            value = prop.get(name)
            if value is None:
                bounds.append(None)
                continue
            if kind == "double":
                if not _is_number(value):
                    self.fail(f"{where}.{name}", prop.line_of(name), "must be a number")
            else:
                lo, hi = (INT64_MIN, INT64_MAX) if kind == "int64" else (INT32_MIN, INT32_MAX)
                if not _is_int(value) or not lo <= value <= hi:
                    self.fail(f"{where}.{name}", prop.line_of(name), f"must be an integer that fits the {kind} member")
            bounds.append(value)
        self._ordered(bounds[0], bounds[1], low_name, high_name, prop, where)
        return bounds[0], bounds[1]

    def _default(self, field, prop, where, accept, what):
        if "default" not in prop:
            return
        value = prop["default"]
        if not accept(value):
            self.fail(where + ".default", prop.line_of("default"), f"must be {what}")
        field.default = value

    def _check_cycles(self, schemas):
        """A record cannot hold itself by value, directly or through other records."""
        edges = {s.cls: [f for f in s.fields if f.type.kind == "record"] for s in schemas if s.kind == "record"}
        state = {}

        def visit(cls, trail):
            state[cls] = "active"
            for field in edges[cls]:
                target = field.type.schema.cls
                if state.get(target) == "active":
                    path = " -> ".join(trail + [f"{cls}.{field.key}", target])
                    raise DocumentError(f"components.schemas.{field.type.schema.name}", field.line,
                                        f"records hold each other by value in a cycle ({path}); use a list")
                if target not in state:
                    visit(target, trail + [f"{cls}.{field.key}"])
            state[cls] = "done"

        for cls in edges:
            if cls not in state:
                visit(cls, [])
