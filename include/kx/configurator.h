/* The core's configurator: a module describes one of its control tables (or
 * a group of scalars) by name, entry object and keyword columns. The core
 * then offers console commands for it and writes its rows into the agent's
 * saved state, which it replays at the next start.
 *
 * Console commands of a configurator named NAME:
 *   NAME key=value ...                 sets values of the row being entered
 *                                      (scalar groups: sets the scalars)
 *   CHILD store key=value ...          adds a child row to the row being entered
 *   NAME create [index=N] [owner=TEXT] [status=inactive] [key=value ...]
 *                                      creates the row being entered; the
 *                                      console variable "?" becomes its index
 *   NAME reset                         forgets the row being entered
 *   NAME <index> key=value ...         changes an existing row
 *   NAME <index> activate|deactivate|delete|show
 *   NAME list | help
 * Values: words, "quoted text" (\" \\ \n \r \t \xHH), x"AB CD" for bytes,
 * pw"TEXT" for a password in the runtime's password codec, enumeration
 * labels or numbers. Password columns (KX_PASSWORD_MARKER) are saved only in
 * the pw"..." form and never shown.
 *
 * Columns are read and written through the agent's own request routing, so
 * every check of the module's SET code applies.
 */
#ifndef KX_CONFIGURATOR_H
#define KX_CONFIGURATOR_H

#include <kx/kx.h>

#include <cstdio>

namespace tessaro {

class IConfigurator {
public:
    enum StatusKind { ENTRY_STATUS = 0, ROW_STATUS = 1 };
    enum Format { FORMAT_NONE = 0, FORMAT_ANGLE = 1, FORMAT_ADDRESS_PORT = 2 };

    /* A table: entry object, status kind (0 EntryStatus, 1 RowStatus), the
     * status and owner columns (0: no owner column). Null on failure; the
     * caller owns the result. */
    static IConfigurator* Create(const char* name, const char* descr, const char* entryOid, int statusKind,
                                 int statusColumn, int ownerColumn);
    /* A group of scalars under groupOid; the column is the scalar's sub-identifier. */
    static IConfigurator* Create(const char* name, const char* descr, const char* groupOid);
    /* A child table whose rows are indexed by the parent row's index and a
     * number; attach it with parent->AddChild. */
    static IConfigurator* Create(const char* name, const char* descr, const char* entryOid,
                                 IConfigurator* parent);

    /* Runs the console lines of a file in the configuration directory under
     * the current console owner (KXConsolePushOwner); $(NAME) in a line is
     * the console variable NAME. */
    static void ApplyConfig(const char* file);
    /* ApplyConfig with no more rights than authority (a text from
     * KXGetRequestAuthority) and the request being served, if any: a SET
     * beyond them (console lines and modules' KXMibSet alike) is refused
     * and logged, and the console's commands outside request routing
     * (loading modules, saving, stopping the agent) do not run. Null or ""
     * adds no bound. The agent's own files are never applied. */
    static void ApplyConfigAs(const char* file, const char* authority);
    /* A table row's authority (KXGetRequestAuthority text; "" clears it):
     * the row is saved with it and replayed under it, so a row a manager
     * made never comes back with more rights than that manager had. */
    static void SetRowAuthority(const char* configurator, const uint32_t* index, int len, const char* authority);
    /* Destroys the rows created under that owner (and every configurator
     * row whose owner column holds it). */
    static void ClearConfig(const char* owner);

    /* Makes the configurator known to the console and to saving. */
    virtual bool Commit() = 0;
    /* Writes the rows as console lines. */
    virtual void Save(FILE* out) = 0;
    /* countColumn: the parent column holding the number of child rows (0: none). */
    virtual bool AddChild(IConfigurator* child, int countColumn) = 0;
    virtual bool AddInteger(int column, const char* keyword, const char* descr) = 0;
    virtual bool AddTimeTicks(int column, const char* keyword, const char* descr) = 0;
    /* Text, or the text forms of identifiers and addresses for such columns. */
    virtual bool AddString(int column, const char* keyword, const char* descr) = 0;
    virtual bool AddAlias(const char* keyword, const char* alias) = 0;
    /* FORMAT_ANGLE: 5 octets shown as [+-]DDDMMSS.hh; FORMAT_ADDRESS_PORT: 6
     * octets shown as a.b.c.d:port. */
    virtual bool SetFormat(int column, int format) = 0;
    /* A label for a value; a negated value adds a second label for -value
     * (accepted on input, never written). */
    virtual bool AddEnum(int column, int value, const char* label) = 0;
    /* saved 0 leaves the column out of Save; non-zero puts it back. */
    virtual bool SetSaved(int column, int saved) = 0;
    virtual ~IConfigurator() = default;
};

} // namespace tessaro

extern "C" {
/* Saves the whole state of the agent now: every module's state and every
 * configurator, written atomically. 1 when saved; 0 when the file could not
 * be written (the previous one stays as it was). */
int MasterConfigSave(void);
}

#endif
