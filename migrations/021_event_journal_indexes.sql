-- +goose Up
-- The journal pages by time within the filters operators use most; each index leads with the
-- filtered column and ends with the time stamp so a page is read in order.
CREATE INDEX IF NOT EXISTS events_stamp_idx ON public.events (stamp);
CREATE INDEX IF NOT EXISTS events_device_id_stamp_idx ON public.events (device_id, stamp);
CREATE INDEX IF NOT EXISTS events_segment_id_stamp_idx ON public.events (segment_id, stamp);
CREATE INDEX IF NOT EXISTS events_event_type_stamp_idx ON public.events (event_type, stamp);
CREATE INDEX IF NOT EXISTS events_event_state_stamp_idx ON public.events (event_state, stamp);
CREATE INDEX IF NOT EXISTS events_processed_stamp_idx ON public.events (processed, stamp);
