// Reader (and an unused writer) of the configuration dialect: elements with quoted
// attributes, comments, no text content. Constant tag tables say which elements are known,
// which callbacks read them and which property table their PROPERTY children set.
// Records: TQkXmlTag, TQkXmlAttribute, TQkXmlParseState.
#pragma once
#include <cstdio>

#include "common/props/property.h"
#include "common/types.h"

struct TQkXmlTag;

// Up to 10 attributes in document order; the slot after the last has a null name. Texts
// point into the text being read; a value without quotes is null.
struct TQkXmlAttribute {
  const char* name;
  const char* value;
};
inline constexpr u32 kQkXmlAttributeSlots = 11;

// Reader: called once per known element after its attributes are read; may replace the
// context, the property table and the child tag table its content works with. A negative
// result stops the reading.
using TQkXmlReader = int (*)(const char* tagName, TQkXmlAttribute* attributes, void** context,
                             const TQkPropertyRow** propertyTable, const TQkXmlTag** childTags);
// Object callback: called for every element directly inside an element of its tag, before
// the child is handled; may replace the context the child works on.
using TQkXmlObject = int (*)(void** context, const char* elementName);
// Writer of the (unused) writer side.
using TQkXmlWriter = int (*)(const TQkXmlTag* tag, FILE* file, u32 depth, void** context);

struct TQkXmlTag {
  const char* name;  // null ends the table
  TQkXmlWriter writer;
  TQkXmlReader reader;
  TQkXmlObject object;
  const TQkXmlTag* childTags;
  const TQkPropertyRow* properties;
};

inline constexpr u32 kQkXmlPathSize = 1024;
inline constexpr u32 kQkXmlMaxDepth = 64;
inline constexpr u32 kQkXmlMaxFileSize = 16u * 1024u * 1024u;

// One read: the names of the elements entered, each followed by "/", and the cursor into
// the writable text (terminators are written into it). A character overwritten by a
// terminator right under the cursor is kept in pending until the cursor passes it.
struct TQkXmlParseState {
  char path[kQkXmlPathSize];
  u32 pathLength;
  char* cursor;
  char pending;
};

// Reads the file into a heap copy of its size + 2 bytes and parses it. Parse errors are
// logged ("an0" or "an1" with line and column, then "amQ") and do not change the result.
// 0; -1 a null path or table; the size or open error; -35 a file above 16 MB; -5 no memory;
// -13 when fewer bytes than the size could be read (a folder named like the file, a file cut
// while being read): nothing is parsed then, so the context keeps what it held.
int QkXmlRead(const char* filePath, const TQkXmlTag* rootTags, void* context);
// QkXmlRead that also hands back the parser's result in *parseResult (0 when the text was
// not parsed); parseResult may be null.
int QkXmlReadParsed(const char* filePath, const TQkXmlTag* rootTags, void* context,
                    int* parseResult);

// Reads the elements of one level of state's text (tags: the level's tag table; properties:
// the table its PROPERTY elements set; parent: the nearest tagged ancestor's row; anchor:
// where the chain of generic elements around this level starts in the path, or null).
// column and line count the characters and line feeds passed, for messages.
// 0 at the end of the text (depth 0) or at the closing tag of the enclosing element; -18 a
// character where an element must start (logged "an0"), -17 a comment, element or attribute
// cut by the end of the text, -3 a tag name cut by it, -11 an unknown top-level element or a
// tag without reader, -8 nesting deeper than 64 levels or past the path buffer; a reader's
// negative result. Failures other than -18 are logged "an1" with line and column.
int QkXmlParserDoRead(const TQkXmlTag* tags, TQkXmlParseState* state, u32 depth, u32* column,
                      u32* line, void* context, const TQkXmlTag* parent, const u32* anchor,
                      const TQkPropertyRow* properties);

// Parses a writable, zero-terminated configuration text from its start with a cleared
// parse state: the parser's result (not logged as "amQ").
int QkXmlParseText(char* text, const TQkXmlTag* rootTags, void* context);

// Reads "<folder><name>.xml" (or "<name>.xml"): the result of QkXmlRead, or -31 when the
// file does not exist; -1 for a null name or table or a file name above 259 characters.
int QkConfigureFromXML(void* context, const char* folder, const char* name,
                       const TQkXmlTag* rootTags);
int QkConfigure(void* context, const char* folder, const char* name, const TQkXmlTag* rootTags);

int QkXmlDefaultReader(const char* tagName, TQkXmlAttribute* attributes, void** context,
                       const TQkPropertyRow** propertyTable, const TQkXmlTag** childTags);
int QkXmlDefaultObject(void** context, const char* elementName);

// The value of the last attribute named name, or null.
const char* QkXmlAttributeGet(const TQkXmlAttribute* attributes, const char* name);

// Writer side: QkXmlWrite calls the root row's writer at depth 0 into a durable save of
// filePath (common/file.h), so the file is replaced only by a text written whole.
// -1 a null path or table; the open error; -3 the row has no writer, or a short write, a
// flush, sync, close or rename failure (the previous file kept); a writer's error.
int QkXmlWrite(const char* filePath, const TQkXmlTag* rootTags, void* context);
// QkXmlWrite with a step run once the text is written and flushed whole and before it replaces
// the file (a backup copy of the file about to be replaced): a save that cannot be written
// never gets that far. A negative result of the step ends the save with it, the file kept.
using TQkXmlBeforeReplace = int (*)(void* argument);
int QkXmlWriteBeforeReplace(const char* filePath, const TQkXmlTag* rootTags, void* context,
                            TQkXmlBeforeReplace step, void* argument);
int QkXmlDefaultWriter(const TQkXmlTag* tag, FILE* file, u32 depth, void** context);
int QkXmlWriteProperties(FILE* file, const TQkPropertyRow* table, u32 depth, void* context);
int QkXmlIndent(FILE* file, u32 depth);
