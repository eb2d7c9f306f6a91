// Reader of the configuration dialect: one pass over a writable copy of the text, no tree.
// Known elements go to their tag rows' readers; PROPERTY elements among the generic ones
// become property sets on the nearest tagged element's table. The writer side beside it
// (xml_file.cpp, with the file reading) writes a tag tree and its properties in the dialect.
#include "common/props/xml.h"

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/memory.h"
#include "common/result_codes.h"

namespace {

constexpr u32 kPropertyNameMax = 128;  // characters of a NAME attribute taken into the path
constexpr int kFormContent = 1;        // the element ended with ">": content follows
constexpr int kFormEmpty = 0;          // the element ended with "/>"

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Counters of one read: the line (line feeds passed) and the column, for messages.
struct TCounters {
  u32* column;
  u32* line;
};

// The character under the cursor, also when a terminator has been written over it.
char Peek(const TQkXmlParseState* s) { return s->pending != '\0' ? s->pending : *s->cursor; }

// Steps over the character under the cursor; never past the end of the text.
void Advance(TQkXmlParseState* s, TCounters n) {
  char c = Peek(s);
  if (c == '\0') return;
  if (c == '\n') {
    ++*n.line;
    *n.column = 0;
  } else {
    ++*n.column;
  }
  s->pending = '\0';
  ++s->cursor;
}

void SkipWhitespace(TQkXmlParseState* s, TCounters n) {
  while (IsSpace(Peek(s))) Advance(s, n);
}

// Ends the name that runs up to the cursor; the character it replaces stays readable.
void Terminate(TQkXmlParseState* s) {
  if (s->pending != '\0') return;
  s->pending = *s->cursor;
  *s->cursor = '\0';
}

// The one log line of a failure, where it arose.
int Report(int code, TCounters n) {
  qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleUtil, "QkXmlParserDoRead", "an1,%d,%d,%d", code,
                        static_cast<int>(*n.line), static_cast<int>(*n.column));
  return code;
}

// Skips "</...>" from its "<". -17 when the text ends before the ">".
int SkipClosingTag(TQkXmlParseState* s, TCounters n) {
  while (Peek(s) != '>') {
    if (Peek(s) == '\0') return Report(EQkEndOfFile, n);
    Advance(s, n);
  }
  Advance(s, n);
  return EQkOk;
}

// Skips "<!...-->" from its "<". -17 when no "-->" follows.
int SkipComment(TQkXmlParseState* s, TCounters n) {
  const char* close = std::strstr(s->cursor + 2, "-->");
  const char* stop = close != nullptr ? close + 3 : nullptr;
  while (s->cursor != stop && Peek(s) != '\0') Advance(s, n);
  return close != nullptr ? EQkOk : Report(EQkEndOfFile, n);
}

// Attributes after the element name, up to ">" or "/>": kFormContent or kFormEmpty, or
// -17 when the text ends inside the element, -18 for an eleventh attribute or a stray "/".
int ReadAttributes(TQkXmlParseState* s, TCounters n, TQkXmlAttribute* attributes) {
  u32 count = 0;
  attributes[0] = {};
  for (;;) {
    SkipWhitespace(s, n);
    char c = Peek(s);
    if (c == '\0') return Report(EQkEndOfFile, n);
    if (c == '>') {
      Advance(s, n);
      return kFormContent;
    }
    if (c == '/') {
      if (s->cursor[1] != '>') return Report(EQkInvalidCharacter, n);
      Advance(s, n);
      Advance(s, n);
      return kFormEmpty;
    }
    if (count == kQkXmlAttributeSlots - 1) return Report(EQkInvalidCharacter, n);
    const char* name = s->cursor;
    for (c = Peek(s); c != '\0' && !IsSpace(c) && c != '=' && c != '>' && c != '/'; c = Peek(s)) {
      Advance(s, n);
    }
    Terminate(s);
    const char* value = nullptr;
    SkipWhitespace(s, n);
    if (Peek(s) == '=') {
      Advance(s, n);
      SkipWhitespace(s, n);
      if (Peek(s) == '"') {
        Advance(s, n);
        value = s->cursor;
        while (Peek(s) != '"') {
          if (Peek(s) == '\0') return Report(EQkEndOfFile, n);
          Advance(s, n);
        }
        *s->cursor = '\0';
        ++*n.column;
        ++s->cursor;
      }
      // Without quotes the value stays null and what follows is read as attributes.
    }
    attributes[count++] = {name, value};
    attributes[count] = {};
  }
}

const TQkXmlTag* FindTag(const TQkXmlTag* tags, const char* name) {
  if (tags == nullptr) return nullptr;
  for (const TQkXmlTag* tag = tags; tag->name != nullptr; ++tag) {
    if (std::strcmp(tag->name, name) == 0) return tag;
  }
  return nullptr;
}

// A generic PROPERTY element: the path from the anchor with the NAME text in place of the
// element's own step, set to the VALUE text. Failures are logged and the reading goes on.
// Kept out of line so the recursion of the reader does not carry the path buffer.
[[gnu::noinline]] void SetProperty(const TQkXmlParseState* s, u32 anchor, u32 level,
                                   const TQkXmlAttribute* attributes,
                                   const TQkPropertyRow* properties, void* context) {
  const char* value = QkXmlAttributeGet(attributes, "VALUE");
  if (value == nullptr) return;
  const char* name = QkXmlAttributeGet(attributes, "NAME");
  char path[kQkXmlPathSize + kPropertyNameMax + 1];
  u32 length = level - anchor;
  std::memcpy(path, s->path + anchor, length);
  if (name != nullptr) {
    u32 nameLength = static_cast<u32>(strnlen(name, kPropertyNameMax));
    std::memcpy(path + length, name, nameLength);
    length += nameLength;
  }
  path[length] = '\0';
  TQkVariant text{};
  text.kind = EQkVariantText;
  text.value.text = value;
  int result = QkPropertySet(properties, path, &text, context);
  if (result < 0) {
    qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleUtil, "QkXmlParserDoRead", "amW,%s,%s", path, value);
    if (result == EQkNotFound) {
      qkxlog_with_arguments(QKLOG_WARNING, kQkLogModuleUtil, "QkXmlParserDoRead", "amV,%s", path);
    }
  }
}

// Parses text with a cleared parse state.
int ParseText(char* text, const TQkXmlTag* rootTags, void* context) {
  // The parse state is 1 KB; it lives on the heap so the caller's thread stack is spared.
  TQkXmlParseState* state = nullptr;
  if (QkMemoryAllocate(&state, sizeof(TQkXmlParseState), "XmlParser", "state") < 0) {
    return EQkNoMemory;
  }
  std::memset(state, 0, sizeof(*state));
  state->cursor = text;
  u32 column = 0, line = 0;
  int result = QkXmlParserDoRead(rootTags, state, 0, &column, &line, context, nullptr, nullptr,
                                 nullptr);
  QkMemoryFree(&state);
  return result;
}

}  // namespace

int QkXmlParserDoRead(const TQkXmlTag* tags, TQkXmlParseState* state, u32 depth, u32* column,
                      u32* line, void* context, const TQkXmlTag* parent, const u32* anchor,
                      const TQkPropertyRow* properties) {
  if (state == nullptr || column == nullptr || line == nullptr) return EQkInvalidArgument;
  TCounters n{column, line};
  for (;;) {
    SkipWhitespace(state, n);
    char c = Peek(state);
    if (c == '\0') return depth == 0 ? EQkOk : Report(EQkEndOfFile, n);
    if (c != '<') {
      qkxlog_with_arguments(QKLOG_ERROR, kQkLogModuleUtil, "QkXmlParserDoRead", "an0,%c,%d,%d", c,
                            static_cast<int>(*line), static_cast<int>(*column));
      return EQkInvalidCharacter;
    }
    char next = state->cursor[1];
    if (next == '!') {
      int result = SkipComment(state, n);
      if (result < 0) return result;
      continue;
    }
    if (next == '/') {
      // Inside an element the caller consumes its closing tag; at the top it ends the text.
      if (depth > 0) return EQkOk;
      return SkipClosingTag(state, n);
    }

    Advance(state, n);
    char* name = state->cursor;
    for (c = Peek(state); c != '\0' && !IsSpace(c) && c != '>' && c != '/'; c = Peek(state)) {
      Advance(state, n);
    }
    if (c == '\0') return Report(EQkGeneralError, n);
    u32 nameLength = static_cast<u32>(state->cursor - name);
    Terminate(state);

    // 1. The element's step in the path; a path that would not fit stops the reading.
    u32 level = state->pathLength;
    if (level + nameLength + 2 > kQkXmlPathSize) return Report(EQkOutOfBounds, n);
    std::memcpy(state->path + level, name, nameLength);
    state->path[level + nameLength] = '/';
    state->pathLength = level + nameLength + 1;
    state->path[state->pathLength] = '\0';

    // 2.-3. Known elements have their own row; generic ones work with the nearest tagged
    // ancestor's, and none may stand at the top.
    const TQkXmlTag* row = FindTag(tags, name);
    bool generic = row == nullptr;
    if (generic) {
      if (parent == nullptr) return Report(EQkNullPointer, n);
      row = parent;
    }
    if (row->reader == nullptr) return Report(EQkNullPointer, n);

    // 4. Attributes.
    TQkXmlAttribute attributes[kQkXmlAttributeSlots];
    int form = ReadAttributes(state, n, attributes);
    if (form < 0) return form;

    // 5. The enclosing tag chooses the object this element works on.
    void* elementContext = context;
    if (parent != nullptr && parent->object != nullptr) {
      int result = parent->object(&elementContext, name);
      if (result < 0) return Report(result, n);
    }

    // 6.-9. The content's tables, the reader of a known element, or a property set.
    const TQkXmlTag* childTags = generic ? tags : row->childTags;
    const TQkPropertyRow* childProperties = generic ? properties : row->properties;
    if (!generic) {
      int result = row->reader(name, attributes, &elementContext, &childProperties, &childTags);
      if (result < 0) return Report(result, n);
    } else if (std::strcmp(name, "PROPERTY") == 0) {
      SetProperty(state, anchor != nullptr ? *anchor : level, level, attributes, properties,
                  elementContext);
    }

    // 11. Content one level deeper, then its closing tag.
    if (form == kFormContent) {
      if (depth + 1 >= kQkXmlMaxDepth) return Report(EQkOutOfBounds, n);
      u32 ownAnchor = level;
      const u32* childAnchor = anchor;
      if (childAnchor == nullptr && generic) childAnchor = &ownAnchor;
      int result = QkXmlParserDoRead(childTags, state, depth + 1, column, line, elementContext,
                                     generic ? parent : row, childAnchor, childProperties);
      if (result < 0) return result;
      SkipWhitespace(state, n);
      if (Peek(state) == '\0') return Report(EQkEndOfFile, n);
      if (Peek(state) != '<' || state->cursor[1] != '/') return Report(EQkInvalidCharacter, n);
      result = SkipClosingTag(state, n);
      if (result < 0) return result;
    }

    // 10. Back to this level's path.
    state->pathLength = level;
    state->path[level] = '\0';
  }
}

int QkXmlParseText(char* text, const TQkXmlTag* rootTags, void* context) {
  if (text == nullptr || rootTags == nullptr) return EQkInvalidArgument;
  return ParseText(text, rootTags, context);
}

int QkXmlDefaultReader(const char* /*tagName*/, TQkXmlAttribute* /*attributes*/,
                       void** /*context*/, const TQkPropertyRow** /*propertyTable*/,
                       const TQkXmlTag** /*childTags*/) {
  return EQkOk;
}

int QkXmlDefaultObject(void** /*context*/, const char* /*elementName*/) { return EQkOk; }

const char* QkXmlAttributeGet(const TQkXmlAttribute* attributes, const char* name) {
  if (attributes == nullptr || name == nullptr) return nullptr;
  const char* value = nullptr;
  for (u32 i = 0; i < kQkXmlAttributeSlots && attributes[i].name != nullptr; ++i) {
    if (std::strcmp(attributes[i].name, name) == 0) value = attributes[i].value;
  }
  return value;
}
