/* The protocol directory of the core: the protocols the capture decoder
 * recognises and the ones managers add, each with a local index, its layer
 * structure, its collection settings and its status. Captured packets point
 * at the entry of every layer (KX_PACKET_T.pdirEntry[i] is a PDIR_ENTRY_T*).
 *
 * Index. An entry of n layers is named by 5n + 2 octets, the index of the
 * RMON2 protocol directory table: 4n, the 4n identifier octets (four per
 * layer, RFC 2895 style: ether2 0.0.0.1, ip 0.0.8.0, arp 0.0.8.6, icmp
 * 0.0.0.1, tcp 0.0.0.6, udp 0.0.0.17, an application over tcp or udp its
 * port), n, then one parameter octet per layer.
 *
 * Built-in entries (ether2, ip, arp, icmp, tcp, udp and common applications
 * by well-known port) cannot be deleted. Every packet's decoded layers point
 * at their entries. A registration made with the flag
 * KX_NETIF_APPLICATION_LAYER (last argument of KXNetifRegister and
 * KXNetifRegisterFrag) also gets the application layer after a tcp or udp
 * layer when the directory has an entry for one of the frame's ports (the
 * lower one when it has both); that layer's protocol value in
 * KX_PACKET_T.layerProto is the port and its offset is where the payload
 * starts. Other registrations see the layers the decoder found.
 *
 * Numbers and order. Network-layer entries (two layers: link, network) have
 * kind KX_PDIR_KIND_NETWORK and a network-layer number; entries above a
 * network layer have the number of their network layer and an application-
 * layer number. Numbers grow with the local index: a network-layer number
 * is lower than every later one's, application-layer numbers within one
 * network layer grow with the local index, and a network layer's local index
 * is lower than its applications'. A deleted entry's number is not given
 * again while the agent runs, so KXPDirFindNetProto skips to the next one
 * in use, and KXPDirGetNlCount is one past the highest number given (the
 * size an array indexed by network-layer number needs; numbers read from
 * an entry made later may still be beyond an array made earlier).
 *
 * Listeners hear of every change on the core thread: kind 1 when an entry
 * is being deleted (still readable during the call), 2 when it changed, 3
 * when it was created.
 *
 * Entries a manager made and settings changed are kept in the core's saved
 * state and come back at the next start with the same local index.
 *
 * Threads: call from the core thread (request, packet, timer and listener
 * callbacks); entry pointers stay valid until the entry is deleted.
 */
#ifndef KX_PDIR_H
#define KX_PDIR_H

#include <kx/kx.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* flag of KXNetifRegister and KXNetifRegisterFrag: frames come with their
 * application layer */
#define KX_NETIF_APPLICATION_LAYER 1

#define KX_PDIR_MAX_LAYERS 16
#define KX_PDIR_MAX_INDEX (5 * KX_PDIR_MAX_LAYERS + 2)

/* collection settings (protocolDir...Config) */
enum { KX_PDIR_NOTSUPPORTED = 1, KX_PDIR_SUPPORTEDOFF = 2, KX_PDIR_SUPPORTEDON = 3 };
/* entry kinds */
enum {
    KX_PDIR_KIND_UNKNOWN = 0,
    KX_PDIR_KIND_LINK = 1,
    KX_PDIR_KIND_NETWORK = 4,
    KX_PDIR_KIND_ABOVE_NETWORK = 6
};
/* protocolDirType bits as the BITS octet carries them */
enum { KX_PDIR_TYPE_EXTENSIBLE = 0x80, KX_PDIR_TYPE_ADDRESS_RECOGNITION = 0x40 };
/* listener change kinds */
enum { KX_PDIR_DELETED = 1, KX_PDIR_CHANGED = 2, KX_PDIR_CREATED = 3 };

typedef struct PDIR_ENTRY_T {
    unsigned char index[KX_PDIR_MAX_INDEX]; /* 4n, ID octets, n, parameter octets */
    int32_t indexLen;                       /* 5n + 2 */
    int32_t localIndex;                     /* 1 and above */
    char descr[65];
    char owner[128];
    unsigned char type;                     /* KX_PDIR_TYPE_* bits */
    int32_t addressMapCfg;                  /* KX_PDIR_NOTSUPPORTED ... */
    int32_t hostCfg;
    int32_t matrixCfg;
    unsigned char status;                   /* 1 active, 2 notInService */
    int32_t layerCount;
    unsigned char committed;                /* written by the SNMP table that serves the directory */
    unsigned char undeletable;              /* built-in */
    int32_t nlNumber;                       /* network-layer number, -1 none */
    int32_t alNumber;                       /* application-layer number, -1 none */
    int32_t addrLength;                     /* network address octets of a network layer, else 0 */
    uint32_t kind;                          /* KX_PDIR_KIND_* */
} PDIR_ENTRY_T;

/* A new entry of that index (sub-identifiers after the table's column);
 * notInService and not committed. Null when the index is malformed, taken,
 * or the directory is full. */
PDIR_ENTRY_T* KXPDirCreateProto(const uint32_t* ids, int count);
/* What KXPDirCreateProto would make of the index, without adding it: 1 with
 * *out filled (local index 0), 0 when it would refuse. */
int KXPDirPreviewProto(const uint32_t* ids, int count, PDIR_ENTRY_T* out);
/* Setters answer 1 when taken. Texts are cut to the field. */
int KXPDirSetDescr(PDIR_ENTRY_T* e, const char* text);
int KXPDirSetOwner(PDIR_ENTRY_T* e, const char* text);
/* 2 or 3, and only on a setting that is not notSupported */
int KXPDirSetAddressMapCfg(PDIR_ENTRY_T* e, int value);
int KXPDirSetHostCfg(PDIR_ENTRY_T* e, int value);
int KXPDirSetMatrixCfg(PDIR_ENTRY_T* e, int value);
int KXPDirActivate(PDIR_ENTRY_T* e);
int KXPDirDeactivate(PDIR_ENTRY_T* e);
/* 0 for a built-in entry; otherwise listeners hear kind 1, then it is freed */
int KXPDirDelete(PDIR_ENTRY_T* e);

typedef void (*KX_PDIR_USER_FN)(int kind, PDIR_ENTRY_T* e, void* user);
/* listener id, 0 on failure */
uint32_t KXPDirRegisterUser(KX_PDIR_USER_FN cb, void* user);
/* accepts 0; safe from inside a listener call */
void KXPDirDeregisterUser(uint32_t id);

int KXPDirGetNlCount(void);
int KXPDirGetHighestIndex(void);
PDIR_ENTRY_T* KXPDirFindProto(int localIndex);
/* the network-layer entry with the lowest number at or above nlNumber */
PDIR_ENTRY_T* KXPDirFindNetProto(int nlNumber);
/* the first network-layer entry whose local index is at or above localIndex */
PDIR_ENTRY_T* KXPDirFindFirstNetProto(int localIndex);
PDIR_ENTRY_T* KXPDirFindAppProto(int nlNumber, int alNumber);
/* 1 when no entry of the directory is a child protocol of e */
int KXPDirIsTerminal(const PDIR_ENTRY_T* e);

#ifdef __cplusplus
}

/* A directory key: the sub-identifiers of a table index. */
class COctetString {
public:
    COctetString() = default;
    /* 0 when the sub-identifiers are a whole index (4n, 4n octets, n, n
     * octets, every one at most 255), negative when they are not; the key is
     * kept either way (cut at KX_PDIR_MAX_INDEX + 1) for ordered lookups. */
    int Set(const uint32_t* ids, int count);
    /* <0, 0, >0 against an entry's index octets; a prefix sorts first */
    int Compare(const unsigned char* octets, int length) const;
    int Length() const { return m_len; }
    bool Complete() const { return m_complete; }

private:
    uint32_t m_ids[KX_PDIR_MAX_INDEX + 1] = {};
    int m_len = 0;
    bool m_complete = false;
};

/* The directory in index order. */
class CPDirTable {
public:
    PDIR_ENTRY_T* FindFirst() const;
    /* the entry with exactly this key (a whole index) */
    PDIR_ENTRY_T* Find(const COctetString& key) const;
    /* the first entry at or after the key (for keys that are no whole index) */
    PDIR_ENTRY_T* FindAtOrAfter(const COctetString& key) const;
    /* the first entry after the key */
    PDIR_ENTRY_T* FindAfter(const COctetString& key) const;
};

CPDirTable* KXPDirGetTable();

#endif

#endif
