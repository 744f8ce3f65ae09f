// The aggregated device list of the box and how it changes between two reads.

export type DeviceState = 'NEW' | 'CONNECTED' | 'DISCONNECTED' | 'UNKNOWN';

export interface DeviceSummary {
  id: string;
  state: DeviceState;
  vendorId: string;
  deviceType: string;
  softwareVersion: string;
  numLoops: number;
  /** only for devices that report one */
  temperature: string | null;
  errState: boolean;
}

const s = (v: unknown) => (typeof v === 'string' ? v : '');

export function parseDeviceList(json: unknown): DeviceSummary[] {
  if (!Array.isArray(json)) {
    // the box renders an empty list as [], but be lenient with {}
    if (json && typeof json === 'object' && Object.keys(json).length === 0) return [];
    throw new Error('The device list from the box is not a list.');
  }
  return json
    .filter((d): d is Record<string, unknown> => !!d && typeof d === 'object')
    .map((d): DeviceSummary => {
      const state = s(d.state);
      return {
        id: s(d.id),
        state: state === 'NEW' || state === 'CONNECTED' || state === 'DISCONNECTED' ? state : 'UNKNOWN',
        vendorId: s(d['vendor-id']),
        deviceType: s(d['device-type']),
        softwareVersion: s(d['software-version']),
        numLoops: Number(s(d['num-control-loops'])) || 0,
        temperature: typeof d.temperature === 'string' ? d.temperature : null,
        errState: s(d['err-state']) === '1',
      };
    })
    .sort((a, b) => Number(a.id) - Number(b.id));
}

/**
 * Address 0 is always listed by the box, even when no device uses it. Show it
 * only once something answers from it.
 */
export function isPlaceholder(d: DeviceSummary): boolean {
  return d.id === '0' && d.state === 'DISCONNECTED' && d.vendorId === '0' && d.deviceType === '0' && d.numLoops === 0;
}

export interface DeviceChange {
  appeared: string[];
  vanished: string[];
  /** id -> [old state, new state] */
  changed: Record<string, [DeviceState, DeviceState]>;
}

export function diffDevices(prev: readonly DeviceSummary[], next: readonly DeviceSummary[]): DeviceChange {
  const before = new Map(prev.map((d) => [d.id, d]));
  const after = new Map(next.map((d) => [d.id, d]));
  const appeared = next.filter((d) => !before.has(d.id)).map((d) => d.id);
  const vanished = prev.filter((d) => !after.has(d.id)).map((d) => d.id);
  const changed: DeviceChange['changed'] = {};
  for (const d of next) {
    const old = before.get(d.id);
    if (old && old.state !== d.state) changed[d.id] = [old.state, d.state];
  }
  return { appeared, vanished, changed };
}

export const STATE_TEXT: Record<DeviceState, string> = {
  NEW: 'New',
  CONNECTED: 'Connected',
  DISCONNECTED: 'Disconnected',
  UNKNOWN: 'Unknown',
};

export const STATE_HELP: Record<DeviceState, string> = {
  NEW: 'Discovered but not saved yet: it is forgotten if it falls silent. Save the discovered devices to keep it.',
  CONNECTED: 'Known device, sending alive messages.',
  DISCONNECTED: 'Known device, no alive message within the timeout.',
  UNKNOWN: 'State not reported.',
};
