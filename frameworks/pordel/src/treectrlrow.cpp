/*
 * Serves a control row's data table from a radix tree keyed by one fixed-length address or a pair
 * of them. In an OID the instance is the row index followed, for each address, by its length and
 * its bytes. ProcessOid turns the part after the index into a binary key, GetData looks that key
 * up exactly, and GetNextData searches onward from it and builds the answered name from the key
 * found. Both hand the entry to GetTreeDataVar for the value.
 */
#include <pordel/mibgroup.h>
#include <pordel/treectrlrow.h>

#include <cstring>

CTreeCtrlRow::CTreeCtrlRow(int index, CTRLROW_STATUSTYPE_T kind, TREEROW_ADDRFMT_T format, int addrLength)
    : CCtrlRow(index, kind), m_format(format), m_addrLength(addrLength)
{
}

CTreeCtrlRow::~CTreeCtrlRow() = default;

int CTreeCtrlRow::GetTableSize() const
{
    return m_tree.GetCount();
}

void CTreeCtrlRow::OnActivate() {}

void CTreeCtrlRow::OnDeactivate() {}

int CTreeCtrlRow::GetTreeDataVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, CRadixTreeData* data) const
{
    // The entry pointer travels as an integer, so whatever reads it in GetDataVar has to cast it
    // back to CRadixTreeData.
    return GetDataVar(vb, ctx, reinterpret_cast<intptr_t>(data));
}

bool CTreeCtrlRow::ProcessOid(const uint32_t* ids, int count, unsigned char* key, int addrLength,
                              TREEROW_ADDRFMT_T format, bool exact, bool* inclusive)
{
    const int parts = format == TREEROW_ADDRPAIR ? 2 : 1;
    if (!key || addrLength <= 0 || addrLength * parts > CRadixTree::MAX_KEY) {
        if (inclusive)
            *inclusive = false;
        return false;
    }
    const int keyLength = addrLength * parts;
    // The zero fill matters for GETNEXT: a key filled only in part is then the smallest one with
    // that prefix.
    memset(key, 0, keyLength);
    if (count < 0 || (!ids && count > 0))
        count = 0;

    if (exact) {
        // Each address takes its length plus its bytes: a pair of 6-byte addresses needs 14
        // sub-identifiers and gives a 12-byte key.
        if (count < (addrLength + 1) * parts)
            return false;
        for (int p = 0; p < parts; ++p) {
            const uint32_t* part = ids + p * (addrLength + 1);
            if (part[0] != (uint32_t)addrLength)
                return false;
            if (KXObjidToUChar(part + 1, addrLength, key + p * addrLength, addrLength) != addrLength)
                return false;
        }
        return true;
    }

    // GETNEXT form: the smallest key at or after the instance. Where the
    // instance stops inside a key, the key found there may be answered
    // itself (inclusive); where it names a whole key, or passes every key
    // with its prefix, only larger keys may.
    bool incl = false;
    int pos = 0;
    for (int p = 0; p < parts; ++p) {
        unsigned char* out = key + p * addrLength;
        if (pos >= count) {
            incl = true;
            break;
        }
        uint32_t length = ids[pos++];
        // A shorter length sorts before every key here, so the zeroed rest of the key is itself a
        // candidate.
        if (length < (uint32_t)addrLength) {
            incl = true;
            break;
        }
        if (length > (uint32_t)addrLength) {
            // A longer length sorts after all keys sharing the parts already read. Filling with
            // 0xFF through the end of the key, not just this part, steps over them.
            memset(out, 0xFF, key + keyLength - out);
            break;
        }
        bool stop = false;
        for (int i = 0; i < addrLength; ++i) {
            if (pos >= count) {
                incl = true;
                stop = true;
                break;
            }
            uint32_t v = ids[pos++];
            if (v > 255) {
                // past every byte value here: carry over all keys with this prefix
                memset(out + i, 0xFF, key + keyLength - (out + i));
                stop = true;
                break;
            }
            out[i] = (unsigned char)v;
        }
        if (stop)
            break;
    }
    if (inclusive)
        *inclusive = incl;
    return true;
}

int CTreeCtrlRow::GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const int parts = m_format == TREEROW_ADDRPAIR ? 2 : 1;
    // Counts the row index too, which is why one is taken off again when the rest goes to
    // ProcessOid.
    const uint32_t instance = 1 + (uint32_t)(m_addrLength + 1) * parts;
    unsigned char key[CRadixTree::MAX_KEY];
    if (m_addrLength > 0 && CMibGroup::HasInstance(vb, ctx, instance)) {
        const uint32_t L = ctx->regOid->len;
        if (vb->oid.ids[L] == (uint32_t)m_index &&
            ProcessOid(vb->oid.ids + L + 1, (int)instance - 1, key, m_addrLength, m_format, true)) {
            CRadixTreeData* data = m_tree.FindEntry(key, GetKeyLength());
            if (data)
                return GetTreeDataVar(vb, ctx, data);
        }
    }
    KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    return 1;
}

int CTreeCtrlRow::GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const int parts = m_format == TREEROW_ADDRPAIR ? 2 : 1;
    const int keyLength = GetKeyLength();
    // The length test guarantees that the name built below, registered OID plus index plus
    // addresses, fits into an OID.
    if (!ctx || !ctx->regOid || m_addrLength <= 0 || keyLength > CRadixTree::MAX_KEY ||
        ctx->regOid->len + 1 + (uint32_t)(m_addrLength + 1) * parts > KX_MAX_OID_LEN) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    const uint32_t L = ctx->regOid->len;
    unsigned char key[CRadixTree::MAX_KEY] = {};
    bool inclusive = true;
    // Only a name inside this row sets a start key. With ctx->before set, or a smaller index, the
    // walk starts at the all-zero key, inclusive; a larger index has already passed this row.
    if (!ctx->before && vb->oid.len > L && vb->oid.ids[L] == (uint32_t)m_index) {
        ProcessOid(vb->oid.ids + L + 1, (int)(vb->oid.len - L - 1), key, m_addrLength, m_format, false, &inclusive);
    } else if (!ctx->before && vb->oid.len > L && vb->oid.ids[L] > (uint32_t)m_index) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }

    // A skipped entry leaves an exception type in the varbind, so the type it arrived with is put
    // back before each try.
    const int arrival = vb->value.type;
    for (;;) {
        // FindFirst is relied on to leave the found key in key: both the next round and the tail
        // below read it from there.
        CRadixTreeData* data = m_tree.FindFirst(key, keyLength, inclusive);
        if (!data)
            break;
        // From here on the key names an entry already visited; staying inclusive would find it
        // again forever.
        inclusive = false;
        KXVarBindSetType(vb, arrival);
        int rc = GetTreeDataVar(vb, ctx, data);
        if (rc != 1)
            return rc;
        if (vb->value.type == KX_ASN_ENDOFMIBVIEW || vb->value.type == KX_ASN_NOSUCHINSTANCE)
            continue;  // skipped entry: go on after its key
        // Room for the index and two addresses with their lengths, the most that the key length
        // check above lets through.
        uint32_t tail[2 + 2 * (CRadixTree::MAX_KEY + 1)];
        int n = 0;
        tail[n++] = (uint32_t)m_index;
        for (int p = 0; p < parts; ++p) {
            tail[n++] = (uint32_t)m_addrLength;
            for (int i = 0; i < m_addrLength; ++i)
                tail[n++] = key[p * m_addrLength + i];
        }
        // The name is rewritten only once a value is there, so at the end of the view the
        // requested name is still in place.
        KXObjidCopy(&vb->oid, ctx->regOid);
        KXObjidAppend(&vb->oid, tail, n);
        return 1;
    }
    KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
    return 1;
}
